#pragma once

#include <QtGlobal>

namespace halvex {

// One machine type of the CoCo button: the baud rate it sets, its caption and the
// resource name of its picture.
struct MachineType {
    qint32 baud;
    const char* caption;
    const char* picture;
};

// The machine type that runs at baud; nullptr for any other rate.
const MachineType* machineTypeForBaud(qint32 baud);
// The rate after baud in the cycle 38400 -> 57600 -> 115200 -> 38400; others unchanged.
qint32 nextCoCoBaud(qint32 baud);

// The button's caption until a known rate has been applied.
inline constexpr const char* kNotYetDetermined = "Not Yet Determined";

} // namespace halvex
