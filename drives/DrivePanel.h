#pragma once

#include "drives/DriveView.h"
#include "drives/VirtualDrive.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QTimer;

namespace halvex {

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
class TVDrivePanel final : public QWidget, public DriveView {
    Q_OBJECT
public:
    explicit TVDrivePanel(QWidget* parent = nullptr);
    ~TVDrivePanel() override;

    TVDrive& drive() { return *drive_; }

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

    // Replace the open-file dialog and the message box, so that tests never block.
    using FileChooser = std::function<QString(const QString& title, const QStringList& filters)>;
    using MessageShower = std::function<void(const QString& text)>;
    void setFileChooser(FileChooser chooser) { fileChooser_ = std::move(chooser); }
    void setMessageShower(MessageShower shower) { messageShower_ = std::move(shower); }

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

private:
    QLabel* makePicture(const QString& resource, QPoint topLeft, const QString& name);
    void lightLED(QLabel* lit, QLabel* dark, int ms);

    FileChooser fileChooser_;
    MessageShower messageShower_;
    std::unique_ptr<TVDrive> drive_; // made last, once the view exists
};

} // namespace halvex
