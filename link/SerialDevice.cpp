#include "link/SerialDevice.h"

#include "platform/NativePath.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace halvex {

namespace {

const QLatin1String kAlreadyOpen("EAlreadyOpen");

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString kindOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
        return QStringLiteral("ENoDevice");
    case EACCES:
    case EBUSY:
    case EPERM:
        return kAlreadyOpen;
    case EAGAIN:
    case EIO:
    case EBADF:
        return QStringLiteral("EResourceError");
    case EINVAL:
    case ENOTTY:
        return QStringLiteral("EUnsupported");
    default:
        return QStringLiteral("ESerialPort");
    }
}

PortError errnoError(int error)
{
    return PortError{kindOfErrno(error), systemText(error)};
}

namespace {

// A device that this user may not open is not "already in use": only one that another
// program holds is.
PortError openError(int error, const QByteArray& path)
{
    PortError e = errnoError(error);
    if (e.kind == kAlreadyOpen && ::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        e.kind = QStringLiteral("EAccessDenied");
        e.message += QStringLiteral(". This user needs read and write access to %1; on "
                                    "Debian, join the group dialout (sudo adduser $USER "
                                    "dialout) and log in again.")
                         .arg(pathFromNative(path));
    }
    return e;
}

speed_t speedConstant(qint32 baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

// The lock file that QSerialPort takes for a device, so that it and the programs built
// on it see the line as held: "LCK.." and the device name under the first usable lock
// folder.
QString lockFilePath(const QString& device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const char* folder : {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                               "/tmp", "/var/tmp", "/var/lock/lockdev", "/run/lock"}) {
        const QString dir = QString::fromLatin1(folder);
        const QFileInfo info(dir);
        if (info.isReadable() && (QFile::exists(dir + name) || info.isWritable()))
            return dir + name;
    }
    return {};
}

} // namespace

QString PortError::messageText() const
{
    if (kind == kAlreadyOpen)
        return QStringLiteral("This port is already in use by another application.");
    return kind + QStringLiteral(" error raised, with message : ") + message;
}

SerialDevice::SerialDevice(int fd, DeviceIdentity identity,
                           std::vector<std::unique_ptr<QLockFile>> locks)
    : fd_(fd), identity_(std::move(identity)), locks_(std::move(locks))
{
}

SerialDevice::~SerialDevice()
{
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
}

ssize_t SerialDevice::write(const char* data, std::size_t size)
{
    return ::write(fd_, data, size);
}

bool SerialDevice::probe(const QString& path)
{
    const int fd = ::open(nativePath(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EPERM || errno == EBUSY; // there, but not for us now
    termios line{};
    const bool terminal = ::tcgetattr(fd, &line) == 0;
    ::close(fd);
    return terminal;
}

std::variant<std::unique_ptr<SerialDevice>, PortError>
SerialDevice::open(const QString& path, qint32 baud, const DeviceIdentity* required)
{
    const QByteArray native = nativePath(path); // the bytes the settings file named
    // The lock file that QSerialPort takes keeps the programs built on it out; TIOCEXCL
    // keeps out everyone else but root. A link such as /dev/serial/by-id/... also
    // locks the device it names, which other programs lock under its own name.
    std::vector<std::unique_ptr<QLockFile>> locks;
    QStringList names{path};
    const QString target = QFileInfo(path).canonicalFilePath();
    if (!target.isEmpty() && target != path)
        names << target;
    for (const QString& name : names) {
        const QString lockPath = lockFilePath(name);
        if (lockPath.isEmpty())
            return PortError{kAlreadyOpen,
                             QStringLiteral("Permission error while creating lock file")};
        auto lock = std::make_unique<QLockFile>(lockPath);
        if (!lock->tryLock())
            return PortError{kAlreadyOpen,
                             QStringLiteral("Permission error while locking the device")};
        locks.push_back(std::move(lock));
    }

    const int fd = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return openError(errno, native);
    auto failWith = [fd](int error) {
        ::close(fd);
        return errnoError(error);
    };
    // Nothing of a terminal that is not ours is changed: it is closed as it was found.
    DeviceIdentity identity = DeviceIdentity::of(fd);
    if (required && !required->sameAs(identity)) {
        ::close(fd);
        return PortError{QStringLiteral("ENotSameDevice"),
                         QStringLiteral("%1 is another device now").arg(path)};
    }
    if (::ioctl(fd, TIOCEXCL) < 0 && errno != ENOTTY)
        return failWith(errno);
    termios line{};
    if (::tcgetattr(fd, &line) < 0)
        return failWith(errno);
    ::cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8;
    line.c_iflag &= ~(IXON | IXOFF | IXANY);
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    const speed_t speed = speedConstant(baud);
    if (speed == B0)
        return failWith(EINVAL);
    ::cfsetspeed(&line, speed);
    if (::tcsetattr(fd, TCSANOW, &line) < 0)
        return failWith(errno);
    // A pseudo-terminal has no modem lines and refuses both; the line still works.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &dtr);
    ::ioctl(fd, TIOCMBIS, &rts);
    return std::unique_ptr<SerialDevice>(
        new SerialDevice(fd, std::move(identity), std::move(locks)));
}

std::optional<PortError> SerialDevice::setSpeed(qint32 baud)
{
    const speed_t speed = speedConstant(baud);
    termios line{};
    if (speed == B0)
        return errnoError(EINVAL);
    if (::tcgetattr(fd_, &line) < 0)
        return errnoError(errno);
    ::cfsetspeed(&line, speed);
    if (::tcsetattr(fd_, TCSANOW, &line) < 0)
        return errnoError(errno);
    return std::nullopt;
}

} // namespace halvex
