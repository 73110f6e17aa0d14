#include "drives/VirtualDrive.h"

#include "drives/formats/DiskImageFile.h"

#include "platform/NativePath.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// Stands in when the drive has no panel (tests, headless tools).
class NullDriveView final : public DriveView {
public:
    void ReadLEDOn(int) override {}
    void WriteLEDOn(int) override {}
    void LEDsOff() override {}
    void setFaceVisible(bool) override {}
    void setFileNameText(const QString&) override {}
    void setFileNameVisible(bool) override {}
    void setDriveNumText(const QString&) override {}
    void playSound(const QString&) override {}
    void showMessage(const QString&) override {}
    void setWriteProtected(bool, bool) override {}
    QString chooseFile(const QString&, const QStringList&) override { return {}; }
};

NullDriveView gNullView;

constexpr const char* kInUse = "The file is in use by another program or by another drive.";

// Only files and block devices hold sectors: a FIFO, socket or terminal would hang the
// link or eat its bytes. Empty when the kind may be inserted.
QString refusedKind(mode_t mode)
{
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                                        : nullptr;
    if (!kind)
        return {};
    return QStringLiteral("The file is %1, not a disk image: only files and block devices "
                          "can be inserted.")
        .arg(QLatin1String(kind));
}

// Opens with flags and takes an exclusive, non-blocking lock: another program (or
// another drive) holding the image makes the open fail.
int openLocked(const QByteArray& path, int flags)
{
    // Without waiting: a FIFO would block the open until a writer comes.
    const int fd = ::open(path.constData(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        errno = ENODEV; // swapped for a FIFO or a device since it was looked at
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

TVDrive::TVDrive(DriveView* view) : view_(view ? view : &gNullView)
{
    view_->setDriveNumText(QStringLiteral("0"));
}

TVDrive::~TVDrive()
{
    // No sound and no view change on the way out.
    closeImage();
}

void TVDrive::SetDriveNum(int n)
{
    driveNum_ = n;
    view_->setDriveNumText(QString::number(n));
}

void TVDrive::SetSectorSize(int n)
{
    n = qBound(256, n, 2048);
    sectorSize_ = n & ~0xFF;
}

bool TVDrive::openImage(const QString& path, QString& error)
{
    const QByteArray native = nativePath(path); // the exact bytes of the settings file
    struct stat st {};
    if (::stat(native.constData(), &st) == 0 && !(error = refusedKind(st.st_mode)).isEmpty())
        return false;
    fd_ = openLocked(native, O_RDWR);
    if (fd_ >= 0)
        return true;
    int openErrno = errno;
    // A file this user may only read (mode, read-only share or medium) is mounted as a
    // write-protected disk.
    if (openErrno == EACCES || openErrno == EPERM || openErrno == EROFS) {
        fd_ = openLocked(native, O_RDONLY);
        if (fd_ >= 0) {
            readOnly_ = true;
            return true;
        }
        if (errno == EWOULDBLOCK)
            openErrno = errno; // readable, but held by another program or drive
    }
    // O_EXCL: an existing file, locked or not, is never emptied or replaced.
    fd_ = openLocked(native, O_RDWR | O_CREAT | O_EXCL);
    if (fd_ >= 0) {
        created_ = true;
        return true;
    }
    // A file that exists could not be created, of course: say why it could not be opened.
    const int cause = errno == EEXIST ? openErrno : errno;
    error = cause == EWOULDBLOCK ? QString::fromLatin1(kInUse)
                                 : QString::fromLocal8Bit(std::strerror(cause));
    return false;
}

bool TVDrive::adoptImage(int fd, QString& error)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
    } else if (error = refusedKind(st.st_mode); error.isEmpty()) {
        if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
            error = QString::fromLocal8Bit(std::strerror(ENODEV));
        else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            error = errno == EWOULDBLOCK ? QString::fromLatin1(kInUse)
                                         : QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!error.isEmpty()) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    const int flags = ::fcntl(fd, F_GETFL);
    readOnly_ = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
    return true;
}

void TVDrive::closeImage()
{
    if (fd_ >= 0) {
        ::close(fd_); // releases the lock
        fd_ = -1;
    }
    {
        std::lock_guard lock(fileMutex_);
        file_.reset();
    }
    readOnly_ = false;
    protect_ = false;
    header_ = {};
}

void TVDrive::SetWriteProtect(bool on)
{
    if (!isLoaded())
        return;
    protect_ = on;
    showWriteProtect();
}

void TVDrive::showWriteProtect()
{
    const bool on = isWriteProtected();
    if (on != shownProtected_ || readOnly_ != shownReadOnly_)
        view_->setWriteProtected(on, readOnly_);
    shownProtected_ = on;
    shownReadOnly_ = readOnly_;
}

void TVDrive::SetDiskPath(const QString& path)
{
    created_ = false;
    if (path == diskPath_)
        return;
    if (isLoaded())
        EjectDisk();
    diskPath_ = path;
    if (path.isEmpty())
        return;
    view_->ReadLEDOn(ReadLEDDuration);

    QString error;
    if (!openImage(path, error)) {
        // Keep the path as given for the box, then leave the drive empty.
        const QString absolute = QFileInfo(path).absoluteFilePath();
        view_->showMessage(QStringLiteral("Cannot create file \"") + absolute +
                           QStringLiteral("\". ") + error);
        closeImage();
        diskPath_.clear();
        return;
    }
    finishInsert(path);
}

bool TVDrive::SetDiskFile(int fd, const QString& path)
{
    struct stat st {};
    if (isLoaded() && path == diskPath_ && ::fstat(fd, &st) == 0 &&
        mountedFile() == FileId::of(st)) {
        ::close(fd);
        return true;
    }
    if (isLoaded())
        EjectDisk();
    diskPath_ = path;
    view_->ReadLEDOn(ReadLEDDuration);

    QString error;
    if (!adoptImage(fd, error)) {
        view_->showMessage(QStringLiteral("Cannot open file \"") +
                           QFileInfo(path).absoluteFilePath() + QStringLiteral("\". ") + error);
        closeImage();
        diskPath_.clear();
        return false;
    }
    return finishInsert(path);
}

bool TVDrive::finishInsert(const QString& path)
{
    header_ = readImageHeader(fd_);
    struct stat st {};
    if (!header_.servable() || ::fstat(fd_, &st) != 0) {
        // Its sectors cannot travel over the link: refused before anything is written.
        view_->showMessage(
            QStringLiteral("Cannot use the image \"") + QFileInfo(path).absoluteFilePath() +
            QStringLiteral("\". ") +
            (header_.servable() ? QString::fromLocal8Bit(std::strerror(errno)) : header_.refusal));
        closeImage();
        diskPath_.clear();
        return false;
    }
    {
        std::lock_guard lock(fileMutex_);
        file_ = FileId::of(st);
    }
    view_->setFaceVisible(true);
    showWriteProtect();
    view_->setFileNameText(QFileInfo(path).fileName());
    view_->setFileNameVisible(true);
    view_->setImagePath(QFileInfo(path).absoluteFilePath());
    view_->ReadLEDOn(1000);
    view_->playSound(QStringLiteral("INSERT"));
    return true;
}

std::optional<FileId> TVDrive::mountedFile() const
{
    std::lock_guard lock(fileMutex_);
    return file_;
}

int TVDrive::ReadSector(uint32_t lsn, std::span<uint8_t> sector)
{
    if (!isLoaded() || sector.size() < std::size_t(sectorSize_))
        return 1;
    uint8_t* const buffer = sector.data();
    view_->ReadLEDOn(ReadLEDDuration);
    const off_t offset = header_.length + off_t(lsn) * sectorSize_;
    ssize_t n = 0;
    while (n < sectorSize_) {
        const ssize_t got = ::pread(fd_, buffer + n, size_t(sectorSize_ - n), offset + n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += got;
    }
    if (n == 0)
        std::memset(buffer, 0xFF, size_t(sectorSize_));
    return 0;
}

int TVDrive::WriteSector(uint32_t lsn, std::span<const uint8_t> sector)
{
    if (!isLoaded() || sector.size() < std::size_t(sectorSize_))
        return 1;
    const uint8_t* const buffer = sector.data();
    view_->WriteLEDOn(WriteLEDDuration);
    if (isWriteProtected())
        return 1; // nothing reaches the image
    const off_t offset = header_.length + off_t(lsn) * sectorSize_;
    const off_t end = offset + sectorSize_;
    // A write that lengthens the image and fails partway (a full disk, a file-size
    // limit: EFBIG, SIGXFSZ being ignored) is undone: the image gets its former length
    // and the bytes of the sector that it already held, so no piece of the sector stays.
    struct stat st {};
    const bool extends = ::fstat(fd_, &st) == 0 && end > st.st_size;
    QByteArray before;
    if (extends && offset < st.st_size) {
        before.resize(qsizetype(st.st_size - offset));
        if (::pread(fd_, before.data(), size_t(before.size()), offset) != before.size())
            before.clear(); // unreadable: the write below fails the same way
    }
    ssize_t n = 0;
    while (n < sectorSize_) {
        const ssize_t put = ::pwrite(fd_, buffer + n, size_t(sectorSize_ - n), offset + n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (extends && n > 0) {
                const int saved = errno;
                if (!before.isEmpty()) {
                    // At best: the reply says the write failed either way.
                    [[maybe_unused]] const ssize_t back =
                        ::pwrite(fd_, before.constData(), size_t(before.size()), offset);
                }
                if (::ftruncate(fd_, st.st_size) != 0) {
                    // Nothing more can be done; the reply says the write failed.
                }
                errno = saved;
            }
            return 1;
        }
        n += put;
    }
    return 0;
}

void TVDrive::EjectDisk()
{
    if (!isLoaded())
        return;
    view_->playSound(QStringLiteral("EJECT"));
    closeImage();
    showWriteProtect();
    view_->setFileNameVisible(false);
    view_->setFaceVisible(false);
    view_->setImagePath(QString());
    diskPath_.clear();
}

QString TVDrive::dialogTitle(int driveNum)
{
    return QStringLiteral("Select Image for Drive ") + QString::number(driveNum);
}

QStringList TVDrive::imageFilters()
{
    // Every kind the program takes first (zip archives of images too), then each raw kind
    // alone, then any file: a raw image may have any name.
    return {QStringLiteral("Disk images (*.dsk *.os9 *.vdk *.jvc *.zip)"),
            QStringLiteral("DSK Image (*.dsk)"), QStringLiteral("OS9 Image (*.os9)"),
            QStringLiteral("All files (*)")};
}

QStringList TVDrive::newImageFilters()
{
    return {QStringLiteral("DSK Image (*.dsk)"), QStringLiteral("OS9 Image (*.os9)")};
}

QString TVDrive::ChooseImageFile()
{
    return view_->chooseFile(dialogTitle(driveNum_), imageFilters());
}

void TVDrive::InsertAreaClick()
{
    if (!diskPath_.isEmpty())
        return;
    SetDiskPath(ChooseImageFile());
}

} // namespace halvex
