/*
 * Sets SIGXFSZ and SIGPIPE to ignored for the whole process, all its threads included.
 */
#include "platform/OutputSignals.h"

#include <csignal>

namespace halvex {

void ignoreOutputSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace halvex
