#pragma once

#include "drives/DriveView.h"
#include "drives/formats/DiskImageFile.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QMimeData;
class QTimer;

namespace halvex {

class Dialogs;
class TDiskContentsDialog;

// An image of the library as the drive menu lists it: its name in the folder (bytes) and
// the text the menu shows.
struct LibraryImage {
    QByteArray name;
    QString text;
};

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
// A right click opens the drive's menu; an image file dropped on it is inserted.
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
    void setWriteProtected(bool on, bool readOnly) override;
    void playSound(const QString& name) override;
    void showMessage(const QString& text) override;
    QString chooseFile(const QString& title, const QStringList& filters) override;
    void setImagePath(const QString& path) override;
    void LEDsOff() override;
    void LEDTimerTimer();

    // Where the open-file dialog and the message box come from; Qt's own when unset.
    void setDialogs(Dialogs* dialogs) { dialogs_ = dialogs; }

    // Where the panel learns the path of the disk in its drive, for "Contents…" and the
    // tooltip; these read the image file themselves, never through the CoCo's link.
    void setDiskPathSource(std::function<QString()> source) { diskPathSource_ = std::move(source); }
    // The tooltip of a loaded drive: what is set on the panel, then the disk's format and
    // file count and its header ("Disk BASIC — 12 files"); just the former when empty.
    QString diskToolTip() const;
    // Opens "Contents…" for the disk in the drive: its files are read out, and written only
    // once no drive holds it.
    void showContents();
    // Opens "Contents…" of the image file at path, its files written while no drive holds it.
    TDiskContentsDialog* openContents(const QString& path);
    // "Files of an image…": asks for an image file and opens its contents.
    void showFilesOfImage();
    // Whether a drive holds the file at path; without it, whether this drive does.
    void setMountedCheck(std::function<bool(const QString&)> check)
    {
        mountedCheck_ = std::move(check);
    }
    // The image library: its folder (made when asked for; empty when there is none), where
    // a new disk with a bare name goes and the dialogs open, and its images, newest first,
    // for "Insert from library".
    void setLibrary(std::function<QString()> folder, std::function<QList<LibraryImage>()> images)
    {
        libraryFolder_ = std::move(folder);
        libraryImages_ = std::move(images);
    }
    // Fills "Insert from library" from the library (each time the menu opens); disabled
    // while the library holds no image.
    void updateLibraryMenu();
    // Disk sets: the names of the library's sets, for the "Disk sets" menu, and where the
    // drive is in its set's sequence ("2 of 4"; empty: in none), for "Next disk".
    void setDiskSets(std::function<QStringList()> names, std::function<QString()> position)
    {
        setNames_ = std::move(names);
        sequencePosition_ = std::move(position);
    }
    // Fills "Disk sets" and shows "Next disk" for a drive in a sequence (each time the menu
    // opens).
    void updateSetsMenu();
    // Where a new disk named path goes: a bare name into the library, a path where it says.
    QString newDiskPath(const QString& path) const;
    // Asks for a new disk ("New disk…") and makes it.
    void newDisk();
    // Makes a new image at path (a bare name in the library) and hands it on for the
    // insert; never over an existing file. Reports a failure in a message box and gives whether it
    // was made.
    bool makeNewDisk(const QString& path, NewDiskFormat format);

    // The one local image file that a drop names, or an empty string when it names
    // several files, a folder, something missing or anything but a local file.
    static QString droppedImageFile(const QMimeData* data);

    // The keyboard's and the screen reader's ways to the slot, the eject button and the
    // menu: the insert click of an empty drive, the eject of a loaded one, the menu below
    // the slot.
    void pressSlot();
    void pressEject();
    void openMenuAtSlot();
    bool isLoaded() const { return loaded_; }

signals:
    // The operator clicked the slot or the eject button, or chose them from the menu.
    void insertClicked();
    void ejectClicked();
    // The operator switched the write protection from the menu.
    void writeProtectToggled(bool on);
    // The operator dropped this image file on the panel.
    void fileDropped(const QString& path);
    // The operator made this new image with "New disk…"; it goes in as an insert does.
    void newDiskMade(const QString& path);
    // The operator chose this image (its name in the library) from "Insert from library".
    void libraryImageChosen(const QByteArray& name);
    // The operator chose a set to load (its name as the library writes it), asked to save
    // the drives as a set, or asked for the next disk of the drive's sequence.
    void diskSetChosen(const QString& name);
    void saveSetRequested();
    void nextDiskRequested();

protected:
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void buildMenu();
    void updateMenu();
    // The hint of the slot, and the name and lights that a screen reader reads.
    void updateDescriptions();
    void updateLightsDescription();
    void updateFocusMark();
    QLabel* makePicture(const QString& resource, QPoint topLeft, const QString& name);
    void lightLED(QLabel* lit, QLabel* dark, int ms);

    // The panel's parts in declaration order; the panel owns them as its
    // children, each with its name as its object name.
    QLabel* DriveImage = nullptr;
    QLabel* FaceImage = nullptr;
    QLabel* GreenLED = nullptr;
    QLabel* RedLED = nullptr;
    QTimer* LEDTimer = nullptr;
    QLabel* FileNameLabel = nullptr;
    QLabel* DriveNumLabel = nullptr;
    TClickArea* InsertArea = nullptr;
    TClickArea* EjectArea = nullptr;
    // The red tab over the disk's notch while the disk is write-protected.
    QLabel* WriteProtectTab = nullptr;
    // The right-click menu: insert, eject and "Write protect".
    QMenu* DriveMenu = nullptr;
    // The frame drawn round the panel while it has the keyboard focus.
    QWidget* FocusMark = nullptr;

    Dialogs* dialogs_ = nullptr;
    std::unique_ptr<Dialogs> ownDialogs_; // Qt's own, when none are set
    std::function<bool(const QString&)> mountedCheck_;
    QAction* filesOfImageAction_ = nullptr;
    QAction* insertAction_ = nullptr;
    QAction* ejectAction_ = nullptr;
    QAction* protectAction_ = nullptr;
    QAction* contentsAction_ = nullptr;
    QAction* newDiskAction_ = nullptr;
    QMenu* libraryMenu_ = nullptr;
    QMenu* setsMenu_ = nullptr;
    QAction* nextDiskAction_ = nullptr;
    std::function<QStringList()> setNames_;
    std::function<QString()> sequencePosition_;
    std::function<QString()> diskPathSource_;
    std::function<QString()> libraryFolder_;
    std::function<QList<LibraryImage>()> libraryImages_;
    bool loaded_ = false;
    bool protected_ = false;
    bool readOnly_ = false;
    QString imagePath_;
};

} // namespace halvex
