#pragma once

#include <QString>
#include <QStringView>

#include <array>

namespace halvex {

// Which host device each port number COM1..COM12 names, and the address that the emulator
// link (port number 100) listens on. The defaults cover the usual Linux device names and
// the loopback address that emulators connect to; the settings file may change any.
class PortMap {
public:
    static constexpr int kMaxPort = 12;
    static constexpr int kTcpPort = 100;
    static constexpr const char* kDefaultTcpAddress = "127.0.0.1:65504";

    // The device of port n; empty for n outside 1..kMaxPort.
    QString devicePath(int n) const;
    // Points port n at path; an empty path restores the default. Other n are ignored.
    void setOverride(int n, const QString& path);

    // host:port of the emulator link.
    QString tcpAddress() const { return tcpAddress_; }
    // An empty address restores the default.
    void setTcpAddress(const QString& address);

    // COM1-4 /dev/ttyS0-3, COM5-8 /dev/ttyUSB0-3, COM9-12 /dev/ttyACM0-3.
    static QString defaultPath(int n);
    // The port number of a settings key such as "COM5" (any letter case); 0 if none.
    static int numberOfKey(QStringView key);

private:
    std::array<QString, kMaxPort + 1> overrides_{};
    QString tcpAddress_ = QLatin1String(kDefaultTcpAddress);
};

} // namespace halvex
