#include "protocol/GeneralFormat.h"

#include <charconv>

namespace halvex {

std::size_t formatGeneral15(double value, char* buffer)
{
    // The library's general format with a precision is printf's "%.15g" in the C locale.
    return std::size_t(
        std::to_chars(buffer, buffer + 31, value, std::chars_format::general, 15).ptr - buffer);
}

} // namespace halvex
