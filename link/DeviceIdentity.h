#pragma once

#include <QByteArray>

#include <sys/types.h>

namespace halvex {

// Which device an open terminal is: its device number and, for a USB adapter, the vendor,
// product and serial number that the kernel reports. A lost line is reopened only on a
// device with the same identity, so that another program's terminal (or another adapter
// that took the same name) is never taken over.
struct DeviceIdentity {
    dev_t device = 0;
    QByteArray usbVendor;
    QByteArray usbProduct;
    QByteArray usbSerial;

    bool isUsb() const { return !usbVendor.isEmpty(); }
    // A pseudo-terminal: its number goes to the next program that asks for one.
    bool isPseudoTerminal() const;

    // The identity of the character device fd; sysRoot is where sysfs is mounted.
    static DeviceIdentity of(int fd, const QByteArray& sysRoot = "/sys");
    // Whether other is this device again: the same USB adapter (in any socket, under any
    // number), or the same device number of a device that is no USB adapter. A
    // pseudo-terminal is never the same again.
    bool sameAs(const DeviceIdentity& other) const;

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

} // namespace halvex
