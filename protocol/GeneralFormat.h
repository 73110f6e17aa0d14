#pragma once

#include <cstddef>

namespace halvex {

// Writes value in the general floating-point format with 15 significant digits, exactly
// as printf's "%.15g" does (trailing zeros and a trailing point dropped), with '.' as
// the decimal point. buffer must hold 32 characters. Returns the length written.
std::size_t formatGeneral15(double value, char* buffer);

} // namespace halvex
