#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>

namespace halvex {

// Writes to a descriptor (standard output) from a thread of its own, so that a reader that
// stops reading (a paused pipe) never holds up the caller, and a reader that went (EPIPE)
// costs nothing. What waits is bounded; beyond the bound, whole writes are dropped.
class OutputWriter final {
public:
    // ownsFd: fd is closed once the last byte has gone (or the writer was left behind).
    explicit OutputWriter(int fd, std::size_t bound = 4 * 1024 * 1024, bool ownsFd = false);
    // Gives what waits time to leave: as long as the descriptor takes more (the reader keeps
    // up, however slowly this thread gets its turn on a busy machine), up to kExitLimitMs.
    // A writer that has been blocked for kExitWaitMs (a reader that stopped reading) is left
    // behind, so that a stop never waits for a reader.
    static constexpr int kExitWaitMs = 400;
    static constexpr int kExitLimitMs = 5000;
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    void write(const QByteArray& bytes);
    // Bytes dropped so far because too much waited or the output was gone.
    std::size_t dropped() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace halvex
