#pragma once

#include "drives/DriveView.h"

#include <QWidget>

class QLabel;
class QTimer;

namespace halvex {

class Dialogs;

// A transparent area of the drive panel that reports a left click released inside it.
class TClickArea final : public QWidget {
    Q_OBJECT
public:
    explicit TClickArea(QWidget* parent);
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool pressed_ = false;
};

// One drive's panel: a floppy drive front showing the drive number, the inserted image's
// name on the disk, read and write LEDs, with click areas on the slot and the eject button.
// It shows what its drive reports and passes the clicks on; the drive is not its own.
class TVDrivePanel final : public QWidget, public DriveView {
    Q_OBJECT
public:
    explicit TVDrivePanel(QWidget* parent = nullptr);
    ~TVDrivePanel() override;

    // DriveView
    void ReadLEDOn(int ms) override;
    void WriteLEDOn(int ms) override;
    void setFaceVisible(bool visible) override;
    void setFileNameText(const QString& text) override;
    void setFileNameVisible(bool visible) override;
    void setDriveNumText(const QString& text) override;
    void playSound(const QString& name) override;
    void showMessage(const QString& text) override;
    QString chooseFile(const QString& title, const QStringList& filters) override;

    void LEDsOff();
    void LEDTimerTimer();

    // Where the open-file dialog and the message box come from; Qt's own when unset.
    void setDialogs(Dialogs* dialogs) { dialogs_ = dialogs; }

    // The panel's parts in declaration order; the panel owns them as its children.
    QLabel* DriveImage = nullptr;
    QLabel* FaceImage = nullptr;
    QLabel* GreenLED = nullptr;
    QLabel* RedLED = nullptr;
    QTimer* LEDTimer = nullptr;
    QLabel* FileNameLabel = nullptr;
    QLabel* DriveNumLabel = nullptr;
    TClickArea* InsertArea = nullptr;
    TClickArea* EjectArea = nullptr;

signals:
    // The operator clicked the slot or the eject button.
    void insertClicked();
    void ejectClicked();

private:
    QLabel* makePicture(const QString& resource, QPoint topLeft, const QString& name);
    void lightLED(QLabel* lit, QLabel* dark, int ms);

    Dialogs* dialogs_ = nullptr;
};

} // namespace halvex
