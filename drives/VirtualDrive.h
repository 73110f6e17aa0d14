#pragma once

#include "drives/DriveView.h"
#include "drives/formats/ImageHeader.h"
#include "platform/FileId.h"
#include "protocol/EngineInterfaces.h"

#include <QString>

#include <mutex>
#include <optional>

namespace halvex {

// One virtual floppy drive: holds at most one disk image open (exclusively locked against
// other writers) and serves its sectors, after the image's header when it has one. Its
// panel is reached through DriveView.
class TVDrive final : public DriveAccess {
public:
    explicit TVDrive(DriveView* view = nullptr);
    ~TVDrive() override;
    TVDrive(const TVDrive&) = delete;
    TVDrive& operator=(const TVDrive&) = delete;

    const QString& DiskPath() const { return diskPath_; }
    // Inserts, swaps or ejects by path; creates a missing image.
    void SetDiskPath(const QString& path);
    // The last SetDiskPath made its image, which did not exist.
    bool madeImage() const { return created_; }
    // Inserts (or swaps for) the image already open on fd, which the drive takes over
    // whatever the outcome: the file is not looked up again. path is what the panel and
    // the settings show. The same checks as by path: a regular file or block device, the
    // lock, the header; a descriptor open for reading only makes a read-only disk. The
    // same file under the same path in this drive changes nothing. Gives whether the
    // drive holds the file now.
    bool SetDiskFile(int fd, const QString& path);
    // The file the drive holds open, taken from its descriptor when the disk went in;
    // nullopt for an empty drive. Safe to read from any thread.
    std::optional<FileId> mountedFile() const;

    int DriveNum() const { return driveNum_; }
    void SetDriveNum(int n);

    int SectorSize() const { return sectorSize_; }
    // Clamps to 256..2048 and rounds down to a multiple of 256.
    void SetSectorSize(int n);

    int ReadLEDDuration = 100;  // ms the green LED stays lit after a read
    int WriteLEDDuration = 100; // ms the red LED stays lit after a write

    bool isLoaded() const { return fd_ >= 0; }
    // The header of the inserted image (raw: none), recognised at the insert; LSN n lies
    // at byte header length + n × SectorSize.
    const ImageHeader& imageHeader() const { return header_; }

    // A write-protected disk serves reads as usual and refuses every write. The image is
    // protected when its file could only be opened for reading, or by the operator's
    // choice; both end with the eject.
    bool isWriteProtected() const { return readOnly_ || protect_; }
    bool isReadOnly() const { return readOnly_; }
    // The operator's choice, kept for the settings file; ignored on an empty drive.
    bool WriteProtect() const { return protect_; }
    void SetWriteProtect(bool on);

    int ReadSector(uint32_t lsn, std::span<uint8_t> sector) override;
    int WriteSector(uint32_t lsn, std::span<const uint8_t> sector) override;
    void EjectDisk() override;

    QString ChooseImageFile();
    void InsertAreaClick();

    static QString dialogTitle(int driveNum);
    // The insert dialog's filters, and those of the dialog that names a new image.
    static QStringList imageFilters();
    static QStringList newImageFilters();

private:
    // Opens an existing image, or creates a missing one; never empties a file.
    // Returns the error text of the create step when both fail.
    bool openImage(const QString& path, QString& error);
    // Checks and locks an image open on fd (taken over), as openImage does for a path.
    bool adoptImage(int fd, QString& error);
    // After the open: the header, the identity and the view; false when refused.
    bool finishInsert(const QString& path);
    void closeImage();
    // Tells the view when the protection it shows has changed.
    void showWriteProtect();

    DriveView* view_;
    int fd_ = -1;
    mutable std::mutex fileMutex_; // guards file_, read from other threads
    std::optional<FileId> file_;
    ImageHeader header_;
    QString diskPath_;
    int driveNum_ = 0;
    int sectorSize_ = 256;
    bool readOnly_ = false;
    bool protect_ = false;
    bool shownProtected_ = false;
    bool shownReadOnly_ = false;
    bool created_ = false;
};

} // namespace halvex
