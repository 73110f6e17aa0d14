#pragma once

#include <QString>
#include <QStringView>

#include <array>

namespace halvex {

// Which host device each port number COM1..COM12 names. The defaults cover the usual
// Linux device names; the settings file may point any port elsewhere.
class PortMap {
public:
    static constexpr int kMaxPort = 12;

    // The device of port n; empty for n outside 1..kMaxPort.
    QString devicePath(int n) const;
    // Points port n at path; an empty path restores the default. Other n are ignored.
    void setOverride(int n, const QString& path);

    // COM1-4 /dev/ttyS0-3, COM5-8 /dev/ttyUSB0-3, COM9-12 /dev/ttyACM0-3.
    static QString defaultPath(int n);
    // The port number of a settings key such as "COM5" (any letter case); 0 if none.
    static int numberOfKey(QStringView key);

private:
    std::array<QString, kMaxPort + 1> overrides_{};
};

} // namespace halvex
