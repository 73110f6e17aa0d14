/*
 * Drives a serial or TCP link whose work happens on the link thread. Opening, closing, speed
 * changes and identity queries each run inside link_.call, which fills the caller's locals before
 * they are returned. Received bytes travel the other way, from link_ to the handler on the link
 * thread, while failures are queued back as signals.
 */
#include "link/ComPort.h"

#include "link/TcpListener.h"

namespace halvex {

ComPort::ComPort(PortMap map, QObject* parent) : QObject(parent), map_(std::move(map))
{
    link_.setHandler([this](BytePort& port, uint16_t count) {
        // With no handler set, the announced bytes are still read and discarded, so they do not
        // stay waiting in the port.
        if (triggerAvail_)
            triggerAvail_(port, count);
        else
            for (uint16_t i = 0; i < count; ++i)
                port.readByte();
    });
    // Reported on the port's own thread, after the notification.
    link_.setFailureHandler([this](const PortError& error) {
        // The error is captured by value because the signal is emitted later, from this object's
        // event loop.
        QMetaObject::invokeMethod(
            this, [this, error] { emit failed(error); }, Qt::QueuedConnection);
    });
    link_.setHandlerErrorHandler([this](const QString& text) {
        QMetaObject::invokeMethod(
            this, [this, text] { emit handlerError(text); }, Qt::QueuedConnection);
    });
}

ComPort::~ComPort()
{
    close();
}

std::optional<PortError> ComPort::setBaud(qint32 baud)
{
    baud_ = baud;
    std::optional<PortError> error;
    link_.call([&] { error = link_.setSpeed(baud); });
    return error;
}

DeviceIdentity ComPort::identity() const
{
    DeviceIdentity identity;
    link_.call([&] { identity = link_.identity(); });
    return identity;
}

std::optional<PortError> ComPort::open(const std::optional<DeviceIdentity>& required)
{
    std::optional<PortError> error;
    if (isTcp()) {
        link_.call([&] {
            error = link_.listen(map_.tcpAddress());
            // A failed listen or a loopback address leaves exposedAddress_ empty.
            const TcpListener* listener = link_.listener();
            exposedAddress_ =
                listener && !listener->isLoopback() ? listener->boundAddress() : QString();
        });
        return error;
    }
    const QString path = devicePath();
    // Number 0, for example, has no path and gives this error, but only while the port is closed.
    if (path.isEmpty() && !isOpen())
        return PortError{QStringLiteral("ENoDevice"),
                         QStringLiteral("There is no port number %1").arg(comNumber_)};
    link_.call([&] { error = link_.openDevice(path, baud_, required ? &*required : nullptr); });
    return error;
}

void ComPort::close()
{
    link_.call([this] { link_.closeDevice(); });
}

bool ComPort::ProbePort(int n) const
{
    // An unmapped number gives an empty path and is answered without probing.
    const QString path = map_.devicePath(n);
    return !path.isEmpty() && SerialLink::probeDevice(path);
}

} // namespace halvex
