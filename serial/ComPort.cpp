#include "serial/ComPort.h"

#include "serial/ChunkPort.h"

#include <QFile>
#include <QLatin1String>

#include <cerrno>
#include <exception>
#include <poll.h>
#include <unistd.h>

namespace halvex {

namespace {

const QLatin1String kAlreadyOpen("EAlreadyOpen");

QString kindName(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError: return QStringLiteral("ENoError");
    case QSerialPort::DeviceNotFoundError: return QStringLiteral("ENoDevice");
    case QSerialPort::PermissionError: return kAlreadyOpen;
    case QSerialPort::OpenError: return QStringLiteral("EOpenFailed");
    case QSerialPort::NotOpenError: return QStringLiteral("ENotOpen");
    case QSerialPort::WriteError: return QStringLiteral("EWriteError");
    case QSerialPort::ReadError: return QStringLiteral("EReadError");
    case QSerialPort::ResourceError: return QStringLiteral("EResourceError");
    case QSerialPort::UnsupportedOperationError: return QStringLiteral("EUnsupported");
    case QSerialPort::TimeoutError: return QStringLiteral("ETimeout");
    case QSerialPort::UnknownError: break;
    }
    return QStringLiteral("ESerialPort");
}

// QSerialPort reports a device that this user may not open like one that another
// program holds; only the second is "already in use".
PortError openError(const QSerialPort& serial, const QString& path)
{
    PortError error{kindName(serial.error()), serial.errorString()};
    if (serial.error() == QSerialPort::PermissionError &&
        ::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        error.kind = QStringLiteral("EAccessDenied");
        error.message += QStringLiteral(". This user needs read and write access to %1; on "
                                        "Debian, join the group dialout (sudo adduser $USER "
                                        "dialout) and log in again.")
                             .arg(path);
    }
    return error;
}

// A device that went away mid-run: the operator learns which, and what to do.
PortError disconnected(const QString& kind, const QString& path)
{
    return {kind, QStringLiteral("The device %1 was disconnected. Plug it in again and pick its "
                                 "port.")
                      .arg(path)};
}

} // namespace

QString PortError::messageText() const
{
    if (kind == kAlreadyOpen)
        return QStringLiteral("This port is already in use by another application.");
    return kind + QStringLiteral(" error raised, with message : ") + message;
}

ComPort::ComPort(PortMap map, QObject* parent) : QObject(parent), map_(std::move(map))
{
    connect(&serial_, &QSerialPort::readyRead, this, &ComPort::onReadyRead);
    connect(&serial_, &QSerialPort::errorOccurred, this, &ComPort::onErrorOccurred);
}

ComPort::~ComPort() { close(); }

std::optional<PortError> ComPort::setBaud(qint32 baud)
{
    baud_ = baud;
    if (!serial_.isOpen() || serial_.setBaudRate(baud))
        return std::nullopt;
    PortError error{kindName(serial_.error()), serial_.errorString()};
    serial_.clearError();
    return error;
}

std::optional<PortError> ComPort::open()
{
    if (serial_.isOpen())
        return std::nullopt;
    const QString path = devicePath();
    if (path.isEmpty())
        return PortError{QStringLiteral("ENoDevice"),
                         QStringLiteral("There is no port number %1").arg(comNumber_)};

    serial_.setPortName(path);
    serial_.setBaudRate(baud_);
    serial_.setDataBits(QSerialPort::Data8);
    serial_.setParity(QSerialPort::NoParity);
    serial_.setStopBits(QSerialPort::OneStop);
    serial_.setFlowControl(QSerialPort::NoFlowControl);
    // QSerialPort locks the device, so a second open of it fails: exclusive use.
    if (!serial_.open(QIODevice::ReadWrite)) {
        const PortError error = openError(serial_, path);
        serial_.clearError();
        return error;
    }
    openPath_ = path;
    // A pseudo-terminal has no modem lines and refuses both; the line still works.
    serial_.setDataTerminalReady(false);
    serial_.setRequestToSend(true);
    serial_.clearError();
    return std::nullopt;
}

void ComPort::close()
{
    if (!serial_.isOpen())
        return;
    serial_.close();
    serial_.clearError();
}

bool ComPort::ProbePort(int n) const
{
    const QString path = map_.devicePath(n);
    if (path.isEmpty())
        return false;
    QSerialPort probe;
    probe.setPortName(path);
    if (probe.open(QIODevice::ReadWrite)) {
        probe.close();
        return true;
    }
    // Held by another program (its lock or TIOCEXCL) or not ours to open: it exists.
    return probe.error() == QSerialPort::PermissionError;
}

void ComPort::onReadyRead()
{
    // Bytes are peeked and only those read are dropped: whatever a handler leaves
    // unread stays queued for the next notification, which new bytes raise.
    while (serial_.isOpen()) {
        const qint64 size = serial_.peek(chunk_.data(), kReceiveQueueSize);
        if (size <= 0)
            return;
        if (!triggerAvail_) {
            serial_.skip(size);
            continue;
        }
        ChunkPort port(chunk_.data(), size, serial_, output_);
        try {
            triggerAvail_(port, static_cast<uint16_t>(size));
        } catch (const std::exception& e) {
            // Nothing may unwind through the event loop.
            emit handlerError(QString::fromUtf8(e.what()));
        }
        ChunkPort::sendGathered(serial_, output_);
        if (!serial_.isOpen())
            return;
        serial_.skip(port.consumed());
        if (port.consumed() < size)
            return;
    }
}

void ComPort::onErrorOccurred(QSerialPort::SerialPortError error)
{
    if (!serial_.isOpen())
        return;
    if (error == QSerialPort::ResourceError) {
        fail(disconnected(kindName(error), openPath_));
    } else if (error == QSerialPort::ReadError && lineHungUp()) {
        // A hung-up line reads end-of-file for ever: QSerialPort would report it again
        // at every turn of the event loop while the port stays open.
        fail(disconnected(QStringLiteral("EHangUp"), openPath_));
    }
    // Anything else (a pseudo-terminal refusing DTR or RTS, say) leaves the port running.
}

bool ComPort::lineHungUp() const
{
    pollfd fd{static_cast<int>(serial_.handle()), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP) != 0;
}

void ComPort::fail(const PortError& error)
{
    close();
    emit failed(error);
}

} // namespace halvex
