#pragma once

namespace halvex {

// Makes the two signals that an output can raise refused writes instead of the end of the
// program, whose exit must still save the settings:
// - SIGXFSZ: a write that crosses a file-size limit (RLIMIT_FSIZE, `ulimit -f`) fails with
//   EFBIG and is answered as any refused write;
// - SIGPIPE: a write to a pipe whose reader went (`halvex --headless | head`) fails with
//   EPIPE.
// Called once at start, before anything is written.
void ignoreOutputSignals();

} // namespace halvex
