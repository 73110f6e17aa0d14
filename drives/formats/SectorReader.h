#pragma once

#include "protocol/Opcodes.h"

#include <cstdint>
#include <functional>

namespace halvex {

// Reads one whole 256-byte sector of an image into sector; false when the sector does not
// lie wholly inside the image (or cannot be read). The directory readers see an image
// only through this.
using SectorReader = std::function<bool(uint32_t lsn, uint8_t* sector)>;

// Hands sectors out of a reader until a fixed number has been read, then refuses: a
// hostile image can make a directory reader ask for many sectors, never for more than
// this many.
class SectorBudget final {
public:
    SectorBudget(const SectorReader& reader, int limit) : reader_(reader), left_(limit) {}

    bool read(uint32_t lsn, uint8_t* sector)
    {
        if (left_ <= 0) {
            exhausted_ = true;
            return false;
        }
        --left_;
        return reader_(lsn, sector);
    }
    bool exhausted() const { return exhausted_; }

private:
    const SectorReader& reader_;
    int left_ = 0;
    bool exhausted_ = false;
};

} // namespace halvex
