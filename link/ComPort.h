#pragma once

#include "link/PortMap.h"
#include "link/SerialLink.h"
#include "protocol/EngineInterfaces.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace halvex {

// The serial port of the link: COM n of the port map, 8N1 without flow control, DTR
// off and RTS on, or (port number 100) the emulator link's TCP listener with its one
// client, served on its own link thread. Every batch of received bytes goes to
// the TriggerAvail handler on that thread; the port's signals come on the thread that
// made it.
class ComPort : public QObject {
    Q_OBJECT

public:
    // The engine's entry: count received bytes wait in port. Runs on the link thread.
    using TriggerAvailHandler = std::function<void(BytePort& port, uint16_t count)>;

    static constexpr qint32 kDefaultBaud = 115200;
    // At most this many bytes are handed over in one notification.
    static constexpr int kReceiveQueueSize = SerialLink::kReceiveQueueSize;

    explicit ComPort(PortMap map = {}, QObject* parent = nullptr);
    ~ComPort() override;

    const PortMap& portMap() const { return map_; }
    void setPortMap(const PortMap& map) { map_ = map; }

    int ComNumber() const { return comNumber_; }
    // Stores n for the next open; an open port stays on its device.
    void setComNumber(int n) { comNumber_ = n; }
    // The device that ComNumber names; empty for a number outside 1..12.
    QString devicePath() const { return map_.devicePath(comNumber_); }
    bool isTcp() const { return comNumber_ == PortMap::kTcpPort; }

    qint32 Baud() const { return baud_; }
    // Stores baud and applies it to an open port at once. An error if the port refuses
    // the rate; the value stays stored all the same.
    std::optional<PortError> setBaud(qint32 baud);

    bool isOpen() const { return link_.isOpen(); }
    // Opens the device of ComNumber for exclusive use with the current settings, or for
    // port 100 listens on the TCP address; on failure the port stays closed. Nothing
    // happens if the port is open already.
    // With required, a device is taken only when it is that device again (see
    // DeviceIdentity); a TCP link has no identity.
    std::optional<PortError> open(const std::optional<DeviceIdentity>& required = {});
    // The device that the port runs on, or ran on last.
    DeviceIdentity identity() const;
    // While listening beyond the loopback address: the address bound; empty otherwise.
    QString exposedAddress() const { return exposedAddress_; }
    // Closes the port; nothing happens if it is closed.
    void close();

    // Whether port n exists, free or held by another program. Leaves it closed.
    bool ProbePort(int n) const;

    // Set while the port is closed.
    void setTriggerAvail(TriggerAvailHandler handler) { triggerAvail_ = std::move(handler); }
    // Runs on the link thread after each round of notifications.
    void setAfterNotifications(std::function<void()> f)
    {
        link_.setAfterNotifications(std::move(f));
    }
    // Run on the link thread when the TCP client goes, and when a further one is refused.
    void setClientGone(std::function<void()> f) { link_.setClientGone(std::move(f)); }
    void setClientRefused(std::function<void(const QString&)> f)
    {
        link_.setClientRefused(std::move(f));
    }

    // The link thread, for actions that must run between requests.
    SerialLink& link() const { return link_; }

signals:
    // The open port failed (the device went away or hung up); it has been closed.
    void failed(const halvex::PortError& error);
    // An error escaped the TriggerAvail handler; the bytes it read are consumed.
    void handlerError(const QString& text);

private:
    PortMap map_;
    int comNumber_ = 0;
    qint32 baud_ = kDefaultBaud;
    QString exposedAddress_;
    TriggerAvailHandler triggerAvail_;
    mutable SerialLink link_; // last: its thread stops before the members it uses go
};

} // namespace halvex
