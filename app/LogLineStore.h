#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvex {

// Append-only list of text lines kept as UTF-8 bytes in large chunks plus one small
// record per line, so that a million log lines cost little more than their text.
class LogLineStore {
public:
    struct Line {
        const char* data = nullptr;
        uint32_t size = 0;  // bytes
        uint32_t width = 0; // character cells on screen; equals size for plain ASCII

        // Every byte of a plain ASCII line is one cell, and every other character takes
        // more bytes than cells, so a line is plain ASCII exactly when its width equals
        // its size.
        bool isAscii() const { return width == size; }
        QString text() const { return QString::fromUtf8(data, qsizetype(size)); }
    };

    // Appends one line; width is its number of character cells.
    void append(const char* data, uint32_t size, uint32_t width);
    void clear();
    int count() const { return count_; }
    Line at(int i) const;
    // Bytes taken by text chunks and line records (capacity, not just what is used).
    std::size_t allocatedBytes() const;

private:
    struct Record {
        uint32_t chunk = 0;
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t width = 0;
    };
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        uint32_t capacity = 0;
        uint32_t used = 0;
    };
    static constexpr int kRecordPageBits = 16; // 65,536 records (1 MiB) per page
    static constexpr uint32_t kChunkBytes = 1u << 20;

    Record& record(int i) const
    {
        return pages_[std::size_t(i) >> kRecordPageBits]
                     [std::size_t(i) & ((1u << kRecordPageBits) - 1)];
    }

    std::vector<Chunk> chunks_;
    int current_ = -1; // the chunk that short lines are packed into
    std::vector<std::unique_ptr<Record[]>> pages_;
    int count_ = 0;
};

} // namespace halvex
