#include "serial/PortList.h"

#include "serial/ComPort.h"

#include <exception>

namespace halvex {

QList<PortEntry> FillPortList(const ComPort& port)
{
    QList<PortEntry> entries{{QStringLiteral("No Device"), 0, QString()}};
    for (int n = 1; n <= PortMap::kMaxPort; ++n) {
        bool present = false;
        try {
            present = port.ProbePort(n);
        } catch (const std::exception&) {
            // A probe that fails leaves the port out; the others are still probed.
        }
        if (present)
            entries.append({QStringLiteral("COM%1").arg(n), n, port.portMap().devicePath(n)});
    }
    return entries;
}

} // namespace halvex
