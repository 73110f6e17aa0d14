#pragma once

#include "link/DeviceIdentity.h"

#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QLockFile;

namespace halvex {

// Why opening, reconfiguring or running a port failed: a kind name and the system's text.
struct PortError {
    QString kind;
    QString message;

    // The text the operator is shown for this error.
    QString messageText() const;
};

// The error kinds of the port layer for a system error number, and such an error.
QString kindOfErrno(int error);
PortError errnoError(int error);

// A serial device held for the link: the lock files that QSerialPort takes (so the
// programs built on it see the line as held), exclusive use (TIOCEXCL), a raw 8N1 line
// without flow control, DTR off and RTS on. Destroying it gives the device back.
class SerialDevice final {
public:
    // Opens path at baud. With required, only that device is taken: any other is closed
    // again untouched (kind ENotSameDevice), before its settings are changed.
    static std::variant<std::unique_ptr<SerialDevice>, PortError>
    open(const QString& path, qint32 baud, const DeviceIdentity* required = nullptr);
    // Whether path names a terminal that a port could open: one that opens, or that exists
    // but is held by another program or not ours to open. Closed again at once.
    static bool probe(const QString& path);
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    int fd() const { return fd_; }
    const DeviceIdentity& identity() const { return identity_; }
    std::optional<PortError> setSpeed(qint32 baud);

private:
    SerialDevice(int fd, DeviceIdentity identity, std::vector<std::unique_ptr<QLockFile>> locks);

    const int fd_;
    const DeviceIdentity identity_;
    std::vector<std::unique_ptr<QLockFile>> locks_;
};

} // namespace halvex
