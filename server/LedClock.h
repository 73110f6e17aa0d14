#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvex {

// When each drive's LED goes out. It runs where the drives are served (the link thread):
// every access lights an LED and restarts its countdown there, so the views hear only of
// an LED that goes on, changes colour or goes out. A CoCo that reads without a pause keeps
// the green LED on without a word to the window, however rarely the window is told the
// rest.
class LedClock {
public:
    using Clock = std::chrono::steady_clock;
    enum class Led : uint8_t { Off, Green, Red };
    static constexpr int kDrives = 4;

    // Drive n was read (write: written); its LED stays lit for ms milliseconds after
    // now, or, with 0 or less, until the next access says otherwise. Returns the LED's
    // new state when it changed (it was out, or of the other colour).
    std::optional<Led> light(int n, bool write, int ms, Clock::time_point now);
    // Puts out the LEDs whose time is up at now; returns the drives that went out.
    std::vector<int> expire(Clock::time_point now);
    // Milliseconds from now until the next LED goes out (rounded up); -1 when none will.
    int msUntilNext(Clock::time_point now) const;
    Led state(int n) const { return drives_[std::size_t(n)].led; }

private:
    struct Drive {
        Led led = Led::Off;
        std::optional<Clock::time_point> outAt; // none: lit until the next access
    };
    std::array<Drive, kDrives> drives_{};
};

} // namespace halvex
