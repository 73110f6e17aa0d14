#pragma once

namespace halvex {

// `halvex ctl [--config FILE] [--json] COMMAND ...`: the command line client of a running
// server's control API. It finds the address and the key from the settings file and
// the key file beside it. Exit status: 0 done, 1 refused (the reason on standard
// error), 2 usage, 3 the server is not running or cannot be reached.
int runCtl(int argc, char** argv);

} // namespace halvex
