#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace halvex {

// How much lower than the rest of the program the control API's threads run. On a small
// board the CoCo's link thread must win the CPU over any load on the API.
constexpr int kControlThreadNice = 10;

// Lowers the calling thread's scheduling priority (on Linux a nice value is per thread).
// Raising it needs no privilege; a failure leaves the thread as it was.
inline void runThisThreadInBackground()
{
    [[maybe_unused]] const int result = ::setpriority(PRIO_PROCESS, ::gettid(), kControlThreadNice);
}

} // namespace halvex
