#pragma once

#include <QList>
#include <QString>

namespace halvex {

class ComPort;

// One entry of the port list: its text, its port number and the device path shown as
// its tooltip ("" for "No Device").
struct PortEntry {
    QString text;
    int number = 0;
    QString device;

    bool operator==(const PortEntry&) const = default;
};

// "No Device" (0), then "COM" + n for every port n in 1..12 that port.ProbePort
// accepts, in ascending order, then always "TCP" + the port number of the emulator link
// (100). A port whose probe fails is left out.
QList<PortEntry> FillPortList(const ComPort& port);
// The emulator link's entry: "TCP 65504" for "127.0.0.1:65504", the address as tooltip.
PortEntry tcpEntry(const QString& address);

} // namespace halvex
