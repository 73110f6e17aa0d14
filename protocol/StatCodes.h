#pragma once

#include <QString>

namespace halvex {

// The text shown for an OS-9 status code: its name where it has one, else its decimal number.
QString StatCodeName(unsigned code);

} // namespace halvex
