/*
 * Keeps a colour and an optional deadline per drive: light sets them, expire clears those that are
 * due, and msUntilNext turns the nearest deadline into a wait.
 */
#include "server/LedClock.h"

#include <algorithm>

namespace halvex {

std::optional<LedClock::Led> LedClock::light(int n, bool write, int ms, Clock::time_point now)
{
    if (n < 0 || n >= kDrives)
        return std::nullopt;
    Drive& d = drives_[std::size_t(n)];
    const Led lit = write ? Led::Red : Led::Green;
    // Set before the early return below, so a repeated access of the same colour still moves the
    // deadline.
    d.outAt = ms > 0 ? std::optional(now + std::chrono::milliseconds(ms)) : std::nullopt;
    if (d.led == lit)
        return std::nullopt;
    d.led = lit;
    return lit;
}

std::vector<int> LedClock::expire(Clock::time_point now)
{
    std::vector<int> out;
    for (int n = 0; n < kDrives; ++n) {
        Drive& d = drives_[std::size_t(n)];
        if (d.led != Led::Off && d.outAt && *d.outAt <= now) {
            d.led = Led::Off;
            d.outAt.reset();
            out.push_back(n);
        }
    }
    return out;
}

int LedClock::msUntilNext(Clock::time_point now) const
{
    std::optional<Clock::duration> next;
    for (const Drive& d : drives_)
        if (d.led != Led::Off && d.outAt)
            next = std::min(next.value_or(*d.outAt - now), *d.outAt - now);
    if (!next)
        return -1;
    // Rounding up makes 0.4 ms a wait of 1, not 0; an overdue deadline gives 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next).count();
    return int(std::max<decltype(ms)>(ms, 0));
}

} // namespace halvex
