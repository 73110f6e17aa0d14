/*
 * Sets SIGXFSZ to ignored for the whole process, with no handler flags.
 */
#include "server/FileSizeSignal.h"

#include <csignal>

namespace halvex {

void ignoreFileSizeSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

} // namespace halvex
