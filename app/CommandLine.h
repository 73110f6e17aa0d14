#pragma once

#include "platform/BytePath.h"

#include <QString>
#include <QStringList>

namespace halvex {

// What the command line asks for.
struct CommandLine {
    bool headless = false;
    BytePath configFile; // empty: the per-user default
    BytePath printTo;    // empty: printer.txt in the program's data folder
    // Set when the program is to end at once with this status (help, version, a bad option).
    int exitStatus = -1;
};

// --headless among the arguments: the program runs as a service with no widgets.
bool headlessAsked(int argc, char** argv);
// No display to show a window on: no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM or
// -platform; the program then runs headless too.
bool noDisplay(int argc, char** argv);
// A display is named and answers (its socket takes a connection); a remote X display
// is taken as reachable.
bool displayReachable(int argc, char** argv);

// Parses the options; --help and --version print on standard output and give status 0, an
// unknown option or a missing value prints the usage on standard error and gives 2.
CommandLine parseCommandLine(const QStringList& arguments);
// The same for the program's own arguments, with the paths of --config and --print-to
// taken byte for byte.
CommandLine parseCommandLine(int argc, char** argv);

} // namespace halvex
