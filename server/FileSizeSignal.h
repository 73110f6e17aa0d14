#pragma once

namespace halvex {

// Makes a file-size limit (RLIMIT_FSIZE, `ulimit -f`) a refused write instead of the end
// of the program: SIGXFSZ is ignored, so a write that crosses the limit fails with EFBIG
// and is answered as any refused write. Called once at start, before anything is written.
void ignoreFileSizeSignal();

} // namespace halvex
