#include "server/SettingsLock.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace halvex {

namespace {

// The canonical name of path: of the file when it exists, else of its folder.
QByteArray canonical(const QByteArray& path)
{
    if (char* real = ::realpath(path.constData(), nullptr)) {
        QByteArray result(real);
        std::free(real);
        return result;
    }
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : path.left(slash);
    const QByteArray name = slash < 0 ? path : path.mid(slash + 1);
    if (char* real = ::realpath(folder.constData(), nullptr)) {
        QByteArray result(real);
        std::free(real);
        return (result.endsWith('/') ? result : result + '/') + name;
    }
    return path;
}

// The process id written in the lock file; -1 when there is none (yet).
pid_t readHolder(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return pid > 0 && pid <= INT_MAX ? pid_t(pid) : -1;
}

} // namespace

BytePath SettingsLock::lockPathFor(const BytePath& settingsPath)
{
    return BytePath(canonical(settingsPath.bytes()) + ".lock");
}

SettingsLock::SettingsLock(const BytePath& settingsPath) : settingsPath_(settingsPath)
{
    // At the very first start the folder may not be there yet.
    makeFolders(settingsPath.folder());
    const int fd =
        ::open(lockPathFor(settingsPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return; // no lock can be had here: run without one
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
            const ssize_t n = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
        fd_ = fd;
        return;
    }
    // The holder writes its id just after it takes the lock: give it that moment.
    holder_ = -1;
    for (int i = 0; i < 50 && holder_ < 0; ++i) {
        holder_ = readHolder(fd);
        if (holder_ < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

void SettingsLock::publishControl(const BytePath& settingsPath, const QString& line)
{
    const int fd =
        ::open(lockPathFor(settingsPath).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    // Only the lock file of this process's own settings file is written.
    if (readHolder(fd) == ::getpid()) {
        const QByteArray text = QByteArray::number(qint64(::getpid())) + "\ncontrol " +
                                line.toUtf8().replace('\n', ' ') + '\n';
        if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
            const ssize_t n = ::pwrite(fd, text.constData(), size_t(text.size()), 0);
    }
    ::close(fd);
}

SettingsLock::Served SettingsLock::served(const BytePath& settingsPath)
{
    Served result;
    const int fd =
        ::open(lockPathFor(settingsPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return result;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd); // nobody holds it: not served
        return result;
    }
    result.served = true;
    char text[4096];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    const QList<QByteArray> lines = QByteArray(text, n > 0 ? qsizetype(n) : 0).split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).toLongLong(&ok);
    result.pid = ok && pid > 0 && pid <= INT_MAX ? pid_t(pid) : -1;
    for (const QByteArray& line : lines)
        if (line.startsWith("control "))
            result.control = QString::fromUtf8(line.mid(8));
    return result;
}

SettingsLock::~SettingsLock()
{
    // The file stays: removing it would let a third start lock a new file while a second
    // still waits on the old one.
    if (fd_ >= 0)
        ::close(fd_);
}

QString SettingsLock::inUseText() const
{
    const QString who =
        holder_ > 0 ? QStringLiteral("process %1").arg(holder_) : QStringLiteral("another process");
    return QStringLiteral("The settings file %1 is in use by %2, which serves it. Stop it first "
                          "(systemctl --user stop halvex), use its control interface, or start "
                          "with another --config file.")
        .arg(settingsPath_.displayText(), who);
}

} // namespace halvex
