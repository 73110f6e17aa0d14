#include "protocol/GeneralFormat.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace halvex {

namespace {

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull};

// Digits before the decimal point of v in [1e-3, 1e15): 1 for [1, 10), 0 for [0.1, 1) ...
int integerDigits(double v)
{
    int d = 1;
    if (v >= 1.0) {
        while (d < 16 && v >= double(kPow10[d]))
            ++d;
    } else {
        while (v < 1.0 / double(kPow10[1 - d]))
            --d;
    }
    return d;
}

} // namespace

std::size_t formatGeneral15(double value, char* buffer)
{
    // Percentages take the exact integer path below; anything else the library's.
    if (!(value >= 1e-3 && value < 1e15))
        return std::size_t(
            std::to_chars(buffer, buffer + 31, value, std::chars_format::general, 15).ptr - buffer);

    // value = mantissa * 2^exponent exactly, with a 53-bit mantissa and a negative exponent.
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);
    const auto mantissa = uint64_t(std::ldexp(fraction, 53));
    const int shift = 53 - exponent; // 10..63 in this range

    // Scale to 15 significant digits and round half to even on the exact value.
    int digits = integerDigits(value);
    const int scale = 15 - digits; // 0..17
    const unsigned __int128 scaled = (unsigned __int128)mantissa * kPow10[scale];
    uint64_t q = uint64_t(scaled >> shift);
    const unsigned __int128 rest = scaled & ((((unsigned __int128)1) << shift) - 1);
    const unsigned __int128 half = ((unsigned __int128)1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1)))
        ++q;
    if (q == kPow10[15]) { // rounded up to the next power of ten
        q = kPow10[14];
        ++digits;
    }

    char significant[15];
    for (int i = 14; i >= 0; --i, q /= 10)
        significant[i] = char('0' + q % 10);
    int last = 14; // drop trailing zeros of the fraction
    while (last >= digits && last > 0 && significant[last] == '0')
        --last;

    char* out = buffer;
    if (digits <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = digits; i < 0; ++i)
            *out++ = '0';
        for (int i = 0; i <= last; ++i)
            *out++ = significant[i];
    } else {
        for (int i = 0; i < digits; ++i)
            *out++ = significant[i];
        if (last >= digits) {
            *out++ = '.';
            for (int i = digits; i <= last; ++i)
                *out++ = significant[i];
        }
    }
    return std::size_t(out - buffer);
}

} // namespace halvex
