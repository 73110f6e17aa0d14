#include "link/PortList.h"

#include "link/ComPort.h"
#include "link/TcpListener.h"

#include <exception>

namespace halvex {

PortEntry tcpEntry(const QString& address)
{
    // An address that is no host:port still has its entry; picking it reports why.
    const auto parsed = TcpAddress::parse(address);
    const QString text =
        parsed ? QStringLiteral("TCP %1").arg(parsed->port) : QStringLiteral("TCP");
    return {text, PortMap::kTcpPort, address};
}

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
    entries.append(tcpEntry(port.portMap().tcpAddress()));
    return entries;
}

} // namespace halvex
