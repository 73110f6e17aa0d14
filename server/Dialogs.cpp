/*
 * Prints operator texts to standard error, flushing after each one.
 */
#include "server/Dialogs.h"

#include <cstdio>

namespace halvex {

void StderrDialogs::print(const QString& text)
{
    std::fprintf(stderr, "halvex: %s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace halvex
