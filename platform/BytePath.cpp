/*
 * Handles paths as raw bytes and replaces files so that a reader finds either the old contents or
 * the new. replaceFileContents makes the folders, follows links to the real target, fills a
 * temporary file there and renames it; only when the folder refuses a new file does it write in
 * place. Failures are reported through errno, so cleanup calls save and restore it.
 */
#include "platform/BytePath.h"

#include "platform/NativePath.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// The file a path names, its symbolic links followed (also one that leads to a file not
// yet made), so that a write replaces the target and keeps the link.
QByteArray followLinks(QByteArray path)
{
    // The bound ends a circle of links, which would otherwise be followed for ever.
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        // One byte more than the reported length, so a filled buffer shows that the link grew
        // since lstat and the target may be cut.
        QByteArray target(qsizetype(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (n <= 0 || n >= target.size())
            return path;
        target.truncate(n);
        // A relative target counts from the link's own folder: /etc/a.ini leading to conf/b.ini
        // gives /etc/conf/b.ini.
        path = target.startsWith('/') ? target : BytePath(path).folder().child(target).bytes();
    }
    return path;
}

bool writeAll(int fd, QByteArrayView text)
{
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part of the text; the next round goes on from there.
        done += qsizetype(n);
    }
    return true;
}

} // namespace

bool replaceFileContents(const BytePath& path, QByteArrayView text)
{
    if (!makeFolders(path.folder()))
        return false;
    const BytePath target(followLinks(path.bytes()));
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    BytePath temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The temporary file sits beside the target because rename cannot cross file systems.
        // O_EXCL refuses a name already taken, and another random one is tried.
        temporary = target.withSuffix(
            ".tmp" + QByteArray::number(QRandomGenerator::global()->generate(), 36));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM && errno != EROFS)
            return false;
        // Written in place: the folder refuses a new file, the file may allow a write.
        fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        const bool ok = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        errno = error;
        return ok;
    }
    // The data is synced before the rename, so that the name does not come to stand for contents a
    // crash could still lose.
    bool ok = (!existed || ::fchmod(fd, old.st_mode & 07777) == 0) && writeAll(fd, text) &&
              ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

BytePath BytePath::fromUserText(const QString& text)
{
    return BytePath(nativePath(text));
}

QString BytePath::displayText() const
{
    return pathFromNative(bytes_);
}

BytePath BytePath::folder() const
{
    QByteArray path = bytes_;
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return BytePath(".");
    // For "/x" the slash is at 0 and nothing is left, which the return below turns into "/".
    path.truncate(slash);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return BytePath(path.isEmpty() ? QByteArray("/") : path);
}

BytePath BytePath::child(QByteArrayView name) const
{
    QByteArray path = bytes_;
    if (!path.endsWith('/'))
        path += '/';
    return BytePath(path.append(name));
}

BytePath userFolder(const char* variable, QByteArrayView belowHome)
{
    const QByteArray folder = qgetenv(variable);
    if (folder.startsWith('/'))
        return BytePath(folder);
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
        home = QFile::encodeName(QDir::homePath());
    return BytePath(home).child(belowHome);
}

bool makeFolders(const BytePath& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT)
        return false;
    // The recursion ends at "/" or ".", each of which is its own folder.
    const BytePath above = folder.folder();
    if (!(above == folder) && !makeFolders(above))
        return false;
    // EEXIST counts as done, since another process may have made the folder after the stat above.
    return ::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST;
}

} // namespace halvex
