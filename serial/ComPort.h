#pragma once

#include "protocol/EngineInterfaces.h"
#include "serial/PortMap.h"

#include <QObject>
#include <QSerialPort>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace halvex {

// Why opening, reconfiguring or running a port failed: a kind name and the system's text.
struct PortError {
    QString kind;
    QString message;

    // The text the operator is shown for this error.
    QString messageText() const;
};

// The serial port of the link: COM n of the port map, 8N1 without flow control, DTR
// off and RTS on. Every batch of received bytes goes to the TriggerAvail handler.
class ComPort : public QObject {
    Q_OBJECT

public:
    // The engine's entry: count received bytes wait in port.
    using TriggerAvailHandler = std::function<void(BytePort& port, uint16_t count)>;

    static constexpr qint32 kDefaultBaud = 115200;
    // At most this many bytes are handed over in one notification.
    static constexpr int kReceiveQueueSize = 8192;

    explicit ComPort(PortMap map = {}, QObject* parent = nullptr);
    ~ComPort() override;

    const PortMap& portMap() const { return map_; }
    void setPortMap(const PortMap& map) { map_ = map; }

    int ComNumber() const { return comNumber_; }
    // Stores n for the next open; an open port stays on its device.
    void setComNumber(int n) { comNumber_ = n; }
    // The device that ComNumber names; empty for a number outside 1..12.
    QString devicePath() const { return map_.devicePath(comNumber_); }

    qint32 Baud() const { return baud_; }
    // Stores baud and applies it to an open port at once. An error if the port refuses
    // the rate; the value stays stored all the same.
    std::optional<PortError> setBaud(qint32 baud);

    bool isOpen() const { return serial_.isOpen(); }
    // Opens the device of ComNumber for exclusive use with the current settings; on
    // failure the port stays closed. Nothing happens if the port is open already.
    std::optional<PortError> open();
    // Closes the port; nothing happens if it is closed.
    void close();

    // Whether port n exists, free or held by another program. Leaves it closed.
    bool ProbePort(int n) const;

    void setTriggerAvail(TriggerAvailHandler handler) { triggerAvail_ = std::move(handler); }

signals:
    // The open port failed (the device went away or hung up); it has been closed.
    void failed(const halvex::PortError& error);
    // An error escaped the TriggerAvail handler; the bytes it read are consumed.
    void handlerError(const QString& text);

private:
    void onReadyRead();
    void onErrorOccurred(QSerialPort::SerialPortError error);
    bool lineHungUp() const;
    void fail(const PortError& error);

    PortMap map_;
    int comNumber_ = 0;
    qint32 baud_ = kDefaultBaud;
    QSerialPort serial_;
    QString openPath_; // the device the open port runs on
    TriggerAvailHandler triggerAvail_;
    std::array<char, kReceiveQueueSize> chunk_{};
    QByteArray output_; // replies of the current notification

};

} // namespace halvex
