#pragma once

#include "link/PortMap.h"
#include "link/SerialLink.h"

#include <QString>

namespace halvex {

// The text of the box for a port n that could not be opened. A port that another program
// holds also names itself, its device or address, and who most likely holds it.
QString openFailureText(const PortError& error, int n, const PortMap& map);

} // namespace halvex
