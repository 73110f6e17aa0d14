/*
 * Maps a baud rate to its entry in a fixed table and steps to the next entry's rate, so the
 * table's order decides the cycle.
 */
#include "link/MachineType.h"

#include <array>
#include <cstddef>

namespace halvex {

namespace {

// In cycle order: the button steps down this table and wraps around.
constexpr std::array<MachineType, 3> kMachineTypes{{
    {38400, "CoCo 1 @ 38,400 bps", "COCO1"},
    {57600, "CoCo 2 @ 57,600 bps", "COCO2"},
    {115200, "CoCo 3 @ 115,200 bps", "COCO3"},
}};

} // namespace

const MachineType* machineTypeForBaud(qint32 baud)
{
    for (const MachineType& type : kMachineTypes) {
        if (type.baud == baud)
            return &type;
    }
    return nullptr;
}

qint32 nextCoCoBaud(qint32 baud)
{
    const MachineType* type = machineTypeForBaud(baud);
    if (!type)
        return baud;
    // The pointer difference is the entry's index: 115200 has index 2, so (2 + 1) % 3 gives 0, the
    // 38400 entry.
    const std::size_t next = std::size_t(type - kMachineTypes.data() + 1) % kMachineTypes.size();
    return kMachineTypes[next].baud;
}

} // namespace halvex
