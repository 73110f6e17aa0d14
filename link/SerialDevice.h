#pragma once

#include "link/DeviceIdentity.h"
#include "link/LinkTransport.h"

#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QLockFile;

namespace halvex {

// A serial device held for the link: the lock files that QSerialPort takes (so the
// programs built on it see the line as held), exclusive use (TIOCEXCL), a raw 8N1 line
// without flow control, DTR off and RTS on. Destroying it gives the device back.
class SerialDevice final : public LinkTransport {
public:
    // Opens path at baud. With required, only that device is taken: any other is closed
    // again untouched (kind ENotSameDevice), before its settings are changed.
    static std::variant<std::unique_ptr<SerialDevice>, PortError>
    open(const QString& path, qint32 baud, const DeviceIdentity* required = nullptr);
    // Whether path names a terminal that a port could open: one that opens, or that exists
    // but is held by another program or not ours to open. Closed again at once.
    static bool probe(const QString& path);
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    int fd() const override { return fd_; }
    ssize_t write(const char* data, std::size_t size) override;
    std::optional<PortError> setSpeed(qint32 baud) override;
    const DeviceIdentity& identity() const { return identity_; }

private:
    SerialDevice(int fd, DeviceIdentity identity, std::vector<std::unique_ptr<QLockFile>> locks);

    const int fd_;
    const DeviceIdentity identity_;
    std::vector<std::unique_ptr<QLockFile>> locks_;
};

} // namespace halvex
