/*
 * Packs log lines into shared 1 MiB chunks, or a chunk of their own when long, and notes in a
 * record where each one lies. append() writes the bytes and the record, and at() turns a record
 * back into a pointer. Stored text never moves as the vectors grow, so a Line stays valid until
 * clear() or destruction.
 */
#include "app/LogLineStore.h"

#include <cstring>

namespace halvex {

void LogLineStore::append(const char* data, uint32_t size, uint32_t width)
{
    // Pages fill in order: at count 65,536 the index is 1 while one page exists, so a second is
    // added.
    if (std::size_t(count_ >> kRecordPageBits) >= pages_.size())
        pages_.emplace_back(new Record[std::size_t(1) << kRecordPageBits]);
    Record& r = record(count_);
    r.size = size;
    r.width = width;
    if (size > kChunkBytes / 4) {
        // A very long line gets a chunk of its own; short lines keep filling the current one.
        Chunk own;
        own.bytes.reset(new char[size]);
        own.capacity = own.used = size;
        std::memcpy(own.bytes.get(), data, size);
        chunks_.push_back(std::move(own));
        r.chunk = uint32_t(chunks_.size() - 1);
        r.offset = 0;
    } else {
        // used never exceeds capacity, so the subtraction cannot wrap; a line that fits exactly
        // still goes in.
        if (current_ < 0 || chunks_[current_].capacity - chunks_[current_].used < size) {
            Chunk fresh;
            // new[] without value-initialisation: pages are only touched as lines fill them.
            fresh.bytes.reset(new char[kChunkBytes]);
            fresh.capacity = kChunkBytes;
            chunks_.push_back(std::move(fresh));
            current_ = int(chunks_.size() - 1);
        }
        Chunk& c = chunks_[current_];
        if (size > 0)
            std::memcpy(c.bytes.get() + c.used, data, size);
        r.chunk = uint32_t(current_);
        r.offset = c.used;
        c.used += size;
    }
    // Counted last, so an allocation that throws leaves the count unchanged.
    ++count_;
}

void LogLineStore::clear()
{
    chunks_.clear();
    chunks_.shrink_to_fit();
    pages_.clear();
    pages_.shrink_to_fit();
    current_ = -1;
    count_ = 0;
}

LogLineStore::Line LogLineStore::at(int i) const
{
    const Record& r = record(i);
    return Line{chunks_[r.chunk].bytes.get() + r.offset, r.size, r.width};
}

std::size_t LogLineStore::allocatedBytes() const
{
    std::size_t bytes = chunks_.capacity() * sizeof(Chunk) + pages_.capacity() * sizeof(void*);
    for (const Chunk& c : chunks_)
        bytes += c.capacity;
    bytes += pages_.size() * (std::size_t(1) << kRecordPageBits) * sizeof(Record);
    return bytes;
}

} // namespace halvex
