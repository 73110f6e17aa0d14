/*
 * Reads the API's access key from its file, or creates the file with a fresh random key, and hands
 * back a refusal as text in the result. loadOrCreate passes on to load whenever something already
 * sits at the path, so the checks of type, owner, mode and content live in one place. A result
 * holds either a key or a problem, so a caller can test key.isEmpty(). keysEqual stands apart from
 * the file handling.
 */
#include "control/ControlKey.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

constexpr int kKeyBytes = 16;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Lower case alone passes, because that is what toHex() writes in loadOrCreate; a key retyped in
// capitals is refused.
bool isKeyText(const QByteArray& text)
{
    if (text.size() != kKeyBytes * 2)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

ControlKey refused(const BytePath& path, const QString& why)
{
    return {{},
            QStringLiteral("The control key file \"%1\" %2; the control API stays off")
                .arg(path.displayText(), why)};
}

} // namespace

BytePath ControlKey::pathFor(const BytePath& settingsPath)
{
    return settingsPath.folder().child("halvex/control-key");
}

ControlKey ControlKey::load(const BytePath& path)
{
    const QByteArray& bytes = path.bytes();
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting
    // when the path is a FIFO, which S_ISREG then turns away.
    const int fd = ::open(bytes.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            return refused(path, QStringLiteral("is not a regular file"));
        return refused(path, QStringLiteral("cannot be read: %1").arg(errnoText(errno)));
    }
    struct stat st {};
    // Holds the 32 digits, a line end and some stray white space; of a longer file the first 64
    // bytes are looked at.
    QByteArray text(64, '\0');
    ssize_t n = -1;
    ControlKey result;
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // then read, even if the path is replaced meanwhile. The mask 077 covers group and others:
    // 0600 and 0400 pass, 0640 does not.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        result = refused(path, QStringLiteral("is not a regular file"));
    else if (st.st_uid != ::getuid())
        result = refused(path, QStringLiteral("belongs to another user"));
    else if ((st.st_mode & 077) != 0)
        result = refused(path, QStringLiteral("can be read by others (make it mode 0600)"));
    else if ((n = ::read(fd, text.data(), size_t(text.size()))) < 0)
        result = refused(path, QStringLiteral("cannot be read: %1").arg(errnoText(errno)));
    else if (text.truncate(n), text = text.trimmed(); !isKeyText(text))
        result = refused(path, QStringLiteral("does not hold a key"));
    else
        result.key = text;
    ::close(fd);
    return result;
}

ControlKey ControlKey::loadOrCreate(const BytePath& path)
{
    const QByteArray& bytes = path.bytes();
    struct stat st {};
    // lstat sees a dangling link as present, where stat would report ENOENT; load then refuses the
    // link. Errors other than ENOENT go there too, since load words the reason.
    if (::lstat(bytes.constData(), &st) == 0 || errno != ENOENT)
        return load(path);
    const BytePath folder = path.folder();
    if (::access(folder.c_str(), F_OK) != 0) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return refused(path, QStringLiteral("cannot be made: %1").arg(errnoText(errno)));
    }
    unsigned char random[kKeyBytes];
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
        return refused(path, QStringLiteral("cannot be made: no random bytes"));
    const QByteArray key = QByteArray(reinterpret_cast<char*>(random), kKeyBytes).toHex();
    // O_EXCL settles a race between two starting programs: the second gets EEXIST and reads what
    // is there instead of overwriting it.
    const int fd =
        ::open(bytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST
                   ? load(path)
                   : refused(path, QStringLiteral("cannot be made: %1").arg(errnoText(errno)));
    const QByteArray line = key + '\n';
    const bool written =
        ::write(fd, line.constData(), size_t(line.size())) == line.size() && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written file would be refused at later starts, so it is removed and the next start
    // can try again.
    if (!written) {
        ::unlink(bytes.constData());
        return refused(path, QStringLiteral("cannot be written"));
    }
    return {key, {}};
}

bool keysEqual(const QByteArray& a, const QByteArray& b)
{
    // Both lengths are public (a key is always 32 digits); the bytes are compared whole.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::min(a.size(), b.size());
    // No early exit: the differences are gathered in one value and judged after the loop.
    for (qsizetype i = 0; i < n; ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    volatile unsigned char result = differ;
    return result == 0;
}

} // namespace halvex
