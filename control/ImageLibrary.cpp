/*
 * Keeps a folder of disk images that callers reach by bare file name. The constructor opens the
 * folder once, and later operations work relative to that descriptor; if opening failed, they
 * return the stored problem or an empty result. Names pass checkName first, then check looks at
 * what a link leads to, and the open calls refuse a link put there after that. New contents go
 * through an Upload: startUpload, write, then commit, which syncs, compares the target with the
 * mounted files and renames. Commit and remove take the mounted list from the caller, who must
 * call them on the thread that inserts disks.
 */
#include "control/ImageLibrary.h"

#include "control/DiskSets.h"
#include "platform/NativePath.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

constexpr int kMaxNameBytes = 255;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The digit's value from 0 to 15 in either case, or -1 for any other character.
int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    return -1;
}

// The length of the valid UTF-8 sequence at data[i], or 0 when it is not one.
int utf8Length(const unsigned char* data, int size, int i)
{
    const unsigned char c = data[i];
    int length = 0;
    // The smallest code that needs this length. A smaller one is an overlong form: C0 80 decodes
    // to 0, which is below 0x80, and is refused.
    unsigned min = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0)
        length = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
        length = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
        length = 4, min = 0x10000;
    else
        return 0;
    if (i + length > size)
        return 0;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For E2 82 AC this starts at 2, becomes 0x82 after the second byte and 0x20AC after
    // the third.
    unsigned code = c & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        if ((data[i + k] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (data[i + k] & 0x3F);
    }
    // Overlong forms, codes past the end of Unicode and surrogate halves are not valid UTF-8, so
    // textName escapes their bytes one by one.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Refuses the name when the file it ends at is in a drive: the file itself, or what a link
// there ends at, wherever it leads (a drive never holds a link itself, and a hard link is
// the same file). Files are compared, not paths, so a drive that opened the file by any
// other path counts too.
std::optional<ApiError> refuseMounted(int dirFd, const QByteArray& name,
                                      const MountedFiles& mounted)
{
    // Flags of 0 make fstatat follow links, so st describes the file at the end of the link.
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, 0) != 0)
        return std::nullopt; // nothing there, or a link that leads nowhere
    // The index in the list is the drive number given in the refusal. An empty entry never equals
    // a real identity.
    for (size_t n = 0; n < mounted.size(); ++n)
        if (mounted[n] == FileId::of(st))
            return ApiError{409, QStringLiteral("That image is in drive %1").arg(n)};
    return std::nullopt;
}

} // namespace

ImageLibrary::ImageLibrary(const BytePath& folder) : folder_(folder)
{
    const QByteArray& path = folder.bytes();
    // A folder made here is the user's alone; its parents as usual.
    if (::access(path.constData(), F_OK) != 0 &&
        (!makeFolders(folder.folder()) || ::mkdir(path.constData(), 0700) != 0)) {
        // A failure leaves dirFd_ at -1. The object stays usable, and its methods answer with this
        // text or with nothing found.
        problem_ =
            QStringLiteral("Cannot make the image library folder \"%1\"").arg(folder.displayText());
        return;
    }
    dirFd_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        problem_ = QStringLiteral("Cannot open the image library folder \"%1\": %2")
                       .arg(folder.displayText(), errnoText(errno));
        return;
    }
    // Links in the folder's own path are resolved here because check and nameOfPath compare this
    // path with results of realpath. If the folder were reached through a link, the unresolved
    // path would never match them.
    char real[PATH_MAX];
    if (::realpath(path.constData(), real))
        realFolder_ = real;
    else
        realFolder_ = path;
}

ImageLibrary::~ImageLibrary()
{
    if (dirFd_ >= 0)
        ::close(dirFd_);
}

BytePath ImageLibrary::defaultFolder()
{
    return userFolder("XDG_DATA_HOME", ".local/share").child("halvex/disks");
}

std::optional<ApiError> ImageLibrary::checkName(const QByteArray& name)
{
    if (name.isEmpty())
        return ApiError{400, QStringLiteral("The image name is empty")};
    if (name.size() > kMaxNameBytes)
        return ApiError{400, QStringLiteral("The image name is longer than 255 bytes")};
    if (name.contains('/') || name.contains('\0'))
        return ApiError{400, QStringLiteral("An image name cannot hold \"/\" or a NUL")};
    // Covers "." and ".." as well as the ".upload-" files, so no caller can list, open or
    // overwrite an upload on its way in.
    if (name.startsWith('.'))
        return ApiError{400, QStringLiteral("An image name cannot start with \".\"")};
    if (DiskSets::isSetFileName(name))
        return ApiError{400, QStringLiteral("An image name cannot end in \".set\": that names "
                                            "a disk set's file")};
    return std::nullopt;
}

QString ImageLibrary::textName(const QByteArray& name)
{
    const auto* data = reinterpret_cast<const unsigned char*>(name.constData());
    const int size = int(name.size());
    QByteArray utf8;
    for (int i = 0; i < size;) {
        const int length = utf8Length(data, size, i);
        // Only one byte is escaped at a time, then decoding starts afresh at the next, so a broken
        // sequence does not swallow valid text after it. The bytes 41 FF 25 become "A%FF%25".
        if (length == 0 || data[i] == '%') {
            utf8 += '%' + QByteArray::number(data[i], 16).toUpper().rightJustified(2, '0');
            ++i;
        } else {
            utf8.append(name.constData() + i, length);
            i += length;
        }
    }
    return QString::fromUtf8(utf8);
}

std::optional<QByteArray> ImageLibrary::nameFromText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray name;
    for (int i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            name += utf8[i];
            continue;
        }
        // Both digits must lie inside the text. For "%41" the size is 3 and i is 0, so index 2 is
        // the last byte and passes; 4 * 16 + 1 gives 65, the letter A. "%4" is refused.
        if (i + 2 >= utf8.size())
            return std::nullopt;
        const int high = hexValue(QChar(utf8[i + 1])), low = hexValue(QChar(utf8[i + 2]));
        if (high < 0 || low < 0)
            return std::nullopt;
        name += char(high * 16 + low);
        i += 2;
    }
    return name;
}

std::optional<ApiError> ImageLibrary::check(const QByteArray& name, bool mustExist) const
{
    if (auto error = checkName(name))
        return error;
    if (dirFd_ < 0)
        return ApiError{503, problem_};
    struct stat st {};
    // The link itself is examined first, so that one can be told from a plain file and its target
    // judged below. With mustExist false, a missing name counts as free and gives no error.
    if (::fstatat(dirFd_, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !mustExist)
            return std::nullopt;
        if (errno == ENOENT)
            return ApiError{404, QStringLiteral("No image of that name")};
        return ApiError{500, errnoText(errno)};
    }
    if (S_ISLNK(st.st_mode)) {
        // Followed only to a regular file directly in the folder.
        char real[PATH_MAX];
        const QByteArray linkPath = realFolder_ + '/' + name;
        if (!::realpath(linkPath.constData(), real))
            return ApiError{mustExist ? 404 : 409, QStringLiteral("No image of that name")};
        const QByteArray target(real);
        // The slash belongs to the prefix: without it, a target in "/x/disks2" would pass for one
        // in "/x/disks". What follows the prefix may hold no further slash, which rules out
        // subfolders.
        if (!target.startsWith(realFolder_ + '/') ||
            target.mid(realFolder_.size() + 1).contains('/'))
            return ApiError{403, QStringLiteral("The image name leads out of the library")};
        // Replaces the link's data with the target's, so the regular-file test below judges the
        // target.
        if (::stat(real, &st) != 0)
            return ApiError{404, QStringLiteral("No image of that name")};
    }
    if (!S_ISREG(st.st_mode))
        return ApiError{409, QStringLiteral("That name is not a disk image file")};
    return std::nullopt;
}

QList<LibraryEntry> ImageLibrary::list() const
{
    QList<LibraryEntry> entries;
    if (dirFd_ < 0)
        return entries;
    // A separate descriptor, because closedir closes the one handed to fdopendir and dirFd_ must
    // stay open. Opening "." anew also gives each listing its own read position, where a duplicate
    // would share one.
    const int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return entries;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return entries;
    }
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        // Both return an error or nothing, so any error skips the entry. Links that lead out of
        // the folder or nowhere drop out here too.
        if (checkName(name) || check(name, true))
            continue;
        struct stat st {};
        // Follows links, so the size and time are the target's. An entry removed since the check
        // is skipped.
        if (::fstatat(dirFd_, e->d_name, &st, 0) != 0)
            continue;
        entries << LibraryEntry{name, qint64(st.st_size), qint64(st.st_mtim.tv_sec)};
    }
    ::closedir(dir);
    // The directory is read in no particular order; comparing the bytes gives a stable one.
    std::sort(entries.begin(), entries.end(),
              [](const LibraryEntry& a, const LibraryEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<ApiError> ImageLibrary::resolve(const QByteArray& name, QString* path) const
{
    if (auto error = check(name, true))
        return error;
    char real[PATH_MAX];
    const QByteArray full = realFolder_ + '/' + name;
    *path = pathFromNative(::realpath(full.constData(), real) ? QByteArray(real) : full);
    return std::nullopt;
}

QByteArray ImageLibrary::nameOfPath(const QString& path) const
{
    if (path.isEmpty() || dirFd_ < 0)
        return {};
    const QByteArray bytes = nativePath(path);
    const int slash = int(bytes.lastIndexOf('/'));
    if (slash < 0)
        return {};
    char real[PATH_MAX];
    // For a file directly under the root the slash is at 0, and one byte is kept so the folder is
    // "/" and not empty. Only the folder part is resolved: a link in the library gives its own
    // name, not its target's.
    const QByteArray folder = bytes.left(slash > 0 ? slash : 1);
    if (!::realpath(folder.constData(), real) || QByteArray(real) != realFolder_)
        return {};
    const QByteArray name = bytes.mid(slash + 1);
    return checkName(name) ? QByteArray() : name;
}

bool ImageLibrary::contains(const QByteArray& name) const
{
    return !check(name, true);
}

int ImageLibrary::openForReading(const QByteArray& name, ApiError* error, qint64* size) const
{
    QString path;
    if (auto e = resolve(name, &path)) {
        *error = *e;
        return -1;
    }
    // The resolved file is directly in the folder: open it there, never through a link.
    const QByteArray real = nativePath(path);
    const QByteArray leaf = real.mid(real.lastIndexOf('/') + 1);
    // O_NOFOLLOW fails with ELOOP if a link has taken the name since resolve, which becomes the
    // 403 below. O_NONBLOCK keeps the open from hanging on a FIFO; fstat then refuses anything but
    // a regular file.
    const int fd =
        ::openat(dirFd_, leaf.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error =
            ApiError{fd < 0 && errno == ELOOP ? 403 : 404, QStringLiteral("Cannot open the image")};
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (size)
        *size = st.st_size;
    return fd;
}

int ImageLibrary::openForMount(const QByteArray& name, ApiError* error, bool* readOnly,
                               QString* path) const
{
    QString resolved;
    if (auto e = resolve(name, &resolved)) {
        *error = *e;
        return -1;
    }
    // As openForReading: the file the name ends at, opened in the folder, never through
    // a link (swapped in meanwhile).
    const QByteArray real = nativePath(resolved);
    const QByteArray leaf = real.mid(real.lastIndexOf('/') + 1);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *readOnly = false;
    int fd = ::openat(dirFd_, leaf.constData(), O_RDWR | kFlags);
    // Only a lack of permission or a read-only file system leads to the second try. Other errors,
    // such as ELOOP, would come again and go straight to the refusal.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = ::openat(dirFd_, leaf.constData(), O_RDONLY | kFlags);
        *readOnly = true;
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before the calls below can change errno. It has meaning only when the open failed;
        // with a descriptor in hand the 409 is chosen first.
        const int cause = errno;
        *error =
            fd >= 0 ? ApiError{409, QStringLiteral("That name is not a disk image file")}
            : cause == ELOOP
                ? ApiError{403, QStringLiteral("The image name leads out of the library")}
            : cause == ENOENT
                ? ApiError{404, QStringLiteral("No image of that name")}
                : ApiError{409, QStringLiteral("Cannot open the image: %1").arg(errnoText(cause))};
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (path)
        *path = resolved;
    return fd;
}

ImageLibrary::Upload::Upload(int dirFd, QByteArray name) : dirFd_(dirFd), name_(std::move(name))
{
    // O_EXCL never reuses an existing file, so a clash of random names shows as EEXIST and another
    // name is tried, up to 16 times. Any other error would repeat and ends the loop.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != sizeof random)
            break;
        tempName_ = ".upload-" + QByteArray(reinterpret_cast<char*>(random), sizeof random).toHex();
        fd_ = ::openat(dirFd_, tempName_.constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    // The name is cleared because this object made no such file: the destructor would otherwise
    // delete one that belongs to another upload.
    if (fd_ < 0) {
        error_ = errnoText(errno);
        tempName_.clear();
    }
}

ImageLibrary::Upload::~Upload()
{
    if (fd_ >= 0)
        ::close(fd_);
    // A name still set means that commit did not finish, so the partial file is removed.
    if (!tempName_.isEmpty())
        ::unlinkat(dirFd_, tempName_.constData(), 0);
}

bool ImageLibrary::Upload::write(const char* data, size_t size)
{
    // The kernel may take fewer bytes than asked, so the rest is sent again from where it stopped.
    // An interrupted call is repeated, and a count of 0 is treated as a full disk so that the loop
    // ends.
    while (fd_ >= 0 && size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = errnoText(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return fd_ >= 0;
}

int ImageLibrary::Upload::openForReading() const
{
    if (tempName_.isEmpty())
        return -1;
    // The upload's own descriptor is write-only and stands at the end; a new one reads from the
    // start.
    return ::openat(dirFd_, tempName_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

std::optional<ApiError> ImageLibrary::Upload::commit(bool replace, const MountedFiles& mounted)
{
    if (fd_ < 0)
        return ApiError{500, error_};
    // Synced before the rename, so that after a crash the name does not stand for a file whose
    // data never reached the disk. The descriptor is marked closed at once, because the destructor
    // would close it a second time; commit can therefore run only once.
    const int synced = ::fsync(fd_);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (synced != 0 || closed != 0)
        return ApiError{507,
                        QStringLiteral("The image could not be stored: %1").arg(errnoText(errno))};
    // Looked at just before the rename, on the thread that inserts disks.
    if (auto refused = refuseMounted(dirFd_, name_, mounted))
        return refused;
    // RENAME_NOREPLACE makes the test for an existing name part of the rename itself. A separate
    // test beforehand would leave a gap in which another file could take the name.
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dirFd_, tempName_.constData(), dirFd_, name_.constData(), flags) != 0) {
        if (errno == EEXIST)
            return ApiError{409, QStringLiteral("An image of that name exists")};
        return ApiError{500, errnoText(errno)};
    }
    // The temporary name is gone after the rename, so the destructor has nothing to remove.
    // Syncing the folder then makes the rename itself last through a crash.
    tempName_.clear();
    ::fsync(dirFd_);
    return std::nullopt;
}

std::unique_ptr<ImageLibrary::Upload> ImageLibrary::startUpload(const QByteArray& name,
                                                                ApiError* error) const
{
    if (auto e = checkName(name)) {
        *error = *e;
        return nullptr;
    }
    if (dirFd_ < 0) {
        *error = ApiError{503, problem_};
        return nullptr;
    }
    // The constructor is private and open to this class as a friend, which make_unique is not. The
    // upload borrows dirFd_ without owning it, so it must not outlive the library.
    std::unique_ptr<Upload> upload(new Upload(dirFd_, name));
    if (upload->fd_ < 0) {
        *error =
            ApiError{507, QStringLiteral("The image could not be stored: %1").arg(upload->error_)};
        return nullptr;
    }
    return upload;
}

std::optional<ApiError> ImageLibrary::remove(const QByteArray& name,
                                             const MountedFiles& mounted) const
{
    if (auto error = checkName(name))
        return error;
    if (dirFd_ < 0)
        return ApiError{503, problem_};
    struct stat st {};
    if (::fstatat(dirFd_, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return ApiError{404, QStringLiteral("No image of that name")};
    // Links are accepted whatever they lead to, so a dangling one can be removed although check
    // would refuse it.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return ApiError{409, QStringLiteral("That name is not a disk image file")};
    // This does follow the link: a link to a mounted image is refused, just like the image's own
    // name.
    if (auto refused = refuseMounted(dirFd_, name, mounted))
        return refused;
    // A link goes, never what it points to.
    if (::unlinkat(dirFd_, name.constData(), 0) != 0)
        return ApiError{500, errnoText(errno)};
    return std::nullopt;
}

std::optional<ApiError> ImageLibrary::create(const QByteArray& name) const
{
    if (auto error = checkName(name))
        return error;
    if (dirFd_ < 0)
        return ApiError{503, problem_};
    // O_EXCL tests for the name and creates the file in one call. It also fails on an existing
    // link, even a dangling one, so nothing is created at a link's target.
    const int fd = ::openat(dirFd_, name.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return ApiError{409, QStringLiteral("An image of that name exists")};
        return ApiError{507, QStringLiteral("Cannot make the image: %1").arg(errnoText(errno))};
    }
    ::close(fd);
    return std::nullopt;
}

} // namespace halvex
