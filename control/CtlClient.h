#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace halvex {

// `halvex ctl [--config FILE] [--json] COMMAND ...`: the command line client of the
// control API of the program that serves a settings file. It finds that program's address
// in the settings file's lock file and the key in the key file beside it, and talks to
// nothing else. Exit status: 0 done, 1 refused (the reason on standard error), 2 usage,
// 3 no program serves the file, it has no control API, or it cannot be reached.
int runCtl(int argc, char** argv);

// Text from the server made safe for a terminal: control bytes (C0, DEL) in caret notation
// ("^[" for escape), C1 characters and bytes that are not valid UTF-8 as "\xNN", other
// UTF-8 as it is. With lines, line feeds and tabs stay, and a carriage return ends a line
// (a lone one becomes a line feed, one before a line feed goes).
QByteArray terminalSafe(QByteArrayView text, bool lines = false);

} // namespace halvex
