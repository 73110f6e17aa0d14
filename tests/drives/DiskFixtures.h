#pragma once

// Small disk images made in memory for the format tests: a Disk BASIC disk with files of
// each type, an OS-9 disk with a fragmented file, and the means to spoil either; tokenized
// BASIC programs.

#include "drives/formats/DiskBasic.h"
#include "drives/formats/Os9Disk.h"
#include "drives/formats/SectorReader.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstring>

namespace halvex::test {

// Serves the sectors of an image held in memory; counts the reads.
struct MemoryImage {
    QByteArray bytes;
    int reads = 0;

    qint64 sectors() const { return bytes.size() / kSectorBytes; }
    SectorReader reader()
    {
        return [this](uint32_t lsn, uint8_t* out) {
            ++reads;
            const qint64 at = qint64(lsn) * kSectorBytes;
            if (at + kSectorBytes > bytes.size())
                return false;
            std::memcpy(out, bytes.constData() + at, kSectorBytes);
            return true;
        };
    }
};

// A Disk BASIC disk, built entry by entry.
class DecbDisk {
public:
    QByteArray bytes = makeBlankDiskBasic();

    uint8_t& fat(int g) { return at(decb::kGranuleTableLsn, g); }
    // Adds a directory entry in slot; name and ext are padded with spaces.
    void entry(int slot, const char* name, const char* ext, int type, bool ascii, int firstGranule,
               int lastBytes)
    {
        const uint32_t lsn = decb::kFirstDirectoryLsn + uint32_t(slot / decb::kEntriesPerSector);
        const int base = (slot % decb::kEntriesPerSector) * decb::kEntryBytes;
        for (int i = 0; i < decb::kEntryBytes; ++i)
            at(lsn, base + i) = 0;
        for (int i = 0; i < 8; ++i)
            at(lsn, base + i) = i < int(std::strlen(name)) ? uint8_t(name[i]) : ' ';
        for (int i = 0; i < 3; ++i)
            at(lsn, base + 8 + i) = i < int(std::strlen(ext)) ? uint8_t(ext[i]) : ' ';
        at(lsn, base + 11) = uint8_t(type);
        at(lsn, base + 12) = ascii ? 0xFF : 0x00;
        at(lsn, base + 13) = uint8_t(firstGranule);
        at(lsn, base + 14) = uint8_t(lastBytes >> 8);
        at(lsn, base + 15) = uint8_t(lastBytes);
    }
    // Chains the granules and marks the last with the sectors it uses.
    void chain(const QList<int>& granules, int lastSectors)
    {
        for (qsizetype i = 0; i + 1 < granules.size(); ++i)
            fat(granules[i]) = uint8_t(granules[i + 1]);
        fat(granules.last()) = uint8_t(decb::kLast + lastSectors);
    }
    uint8_t& at(uint32_t lsn, int offset)
    {
        return reinterpret_cast<uint8_t&>(bytes[qsizetype(lsn) * kSectorBytes + offset]);
    }
    // A whole file: its entry, its chain over granules and its bytes in their sectors. The
    // unused rest of the last granule is filled with 0xEE, so a read that runs past the
    // file's end shows.
    void file(int slot, const char* name, const char* ext, int type, bool ascii,
              const QList<int>& granules, const QByteArray& content)
    {
        const qsizetype inLast = content.size() - (granules.size() - 1) * decb::kGranuleBytes;
        const int lastSectors = int((inLast + kSectorBytes - 1) / kSectorBytes);
        const int lastBytes = int(inLast - qsizetype(std::max(lastSectors - 1, 0)) * kSectorBytes);
        entry(slot, name, ext, type, ascii, granules.first(), lastBytes);
        chain(granules, lastSectors);
        for (qsizetype i = 0; i < granules.size(); ++i) {
            const qsizetype at = qsizetype(decb::granuleLsn(granules[i])) * kSectorBytes;
            const QByteArray part = content.mid(i * decb::kGranuleBytes, decb::kGranuleBytes);
            bytes.replace(at, decb::kGranuleBytes,
                          part + QByteArray(decb::kGranuleBytes - part.size(), char(0xEE)));
        }
    }
};

// Bytes that differ from sector to sector and from file to file, so a sector read from the
// wrong place or in the wrong order shows.
inline QByteArray patterned(qsizetype size, int seed)
{
    QByteArray out(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / kSectorBytes * 13 + seed) & 0xFF);
    return out;
}

// A BASIC program as SAVE writes it: 0xFF, the length, then each line's link (the address
// of the next line in memory, from 0x2601 as on a CoCo), number and bytes with a zero, and
// the zero link that ends the program.
inline QByteArray basicProgram(const QList<QPair<int, QByteArray>>& lines)
{
    QByteArray program;
    int address = 0x2601;
    for (const auto& [number, text] : lines) {
        address += 4 + int(text.size()) + 1;
        program += char(address >> 8);
        program += char(address & 0xFF);
        program += char(number >> 8);
        program += char(number & 0xFF);
        program += text;
        program += '\0';
    }
    program += QByteArray(2, '\0');
    QByteArray out(1, char(0xFF));
    out += char(program.size() >> 8);
    out += char(program.size() & 0xFF);
    return out + program;
}

// An OS-9 disk of 630 sectors, one sector a cluster: identification sector, a one-sector
// bitmap at LSN 1, the root directory's descriptor at LSN 2 and its entries at LSN 3.
class Os9Disk {
public:
    QByteArray bytes = QByteArray(decb::kDiskSectors * kSectorBytes, '\0');
    int nextEntry = 0;

    Os9Disk(const char* volume = "MYDISK")
    {
        put24(0, os9::kTotalSectors, decb::kDiskSectors);
        put16(0, os9::kMapBytes, (decb::kDiskSectors + 7) / 8);
        put16(0, os9::kClusterSize, 1);
        put24(0, os9::kRootDir, 2);
        name(0, os9::kVolumeName, volume);
        for (int lsn = 0; lsn < 4; ++lsn)
            use(lsn);
        descriptor(2, true, 0, {{3, 1}});
        dirEntry(".", 2);
        dirEntry("..", 2);
    }
    uint8_t& at(uint32_t lsn, int offset)
    {
        return reinterpret_cast<uint8_t&>(bytes[qsizetype(lsn) * kSectorBytes + offset]);
    }
    void put16(uint32_t lsn, int offset, uint32_t v)
    {
        at(lsn, offset) = uint8_t(v >> 8);
        at(lsn, offset + 1) = uint8_t(v);
    }
    void put24(uint32_t lsn, int offset, uint32_t v)
    {
        at(lsn, offset) = uint8_t(v >> 16);
        put16(lsn, offset + 1, v & 0xFFFF);
    }
    void put32(uint32_t lsn, int offset, uint32_t v)
    {
        put16(lsn, offset, v >> 16);
        put16(lsn, offset + 2, v & 0xFFFF);
    }
    // An OS-9 name: the last character carries the top bit.
    void name(uint32_t lsn, int offset, const char* text)
    {
        const int n = int(std::strlen(text));
        for (int i = 0; i < n; ++i)
            at(lsn, offset + i) = uint8_t(text[i]) | (i == n - 1 ? 0x80 : 0);
    }
    void use(uint32_t lsn) { at(1, int(lsn / 8)) |= uint8_t(0x80 >> (lsn % 8)); }
    void descriptor(uint32_t lsn, bool directory, uint32_t size,
                    const QList<QPair<uint32_t, uint32_t>>& segments)
    {
        std::memset(bytes.data() + qsizetype(lsn) * kSectorBytes, 0, kSectorBytes);
        at(lsn, os9::kAttributes) = directory ? 0xBF : 0x3F;
        put32(lsn, os9::kFileSize, size);
        int i = 0;
        for (const auto& [first, count] : segments) {
            put24(lsn, os9::kSegments + i * os9::kSegmentBytes, first);
            put16(lsn, os9::kSegments + i * os9::kSegmentBytes + 3, count);
            for (uint32_t s = first; s < first + count && s < uint32_t(decb::kDiskSectors); ++s)
                use(s);
            ++i;
        }
        use(lsn);
    }
    // Appends an entry to the root directory (LSN 3) and grows its size.
    void dirEntry(const char* text, uint32_t fdLsn)
    {
        const int base = nextEntry++ * os9::kEntryBytes;
        name(3, base, text);
        put24(3, base + os9::kEntryDescriptor, fdLsn);
        put32(2, os9::kFileSize, uint32_t(nextEntry * os9::kEntryBytes));
    }
    // A directory of one sector: its descriptor at fdLsn, its entries at dataLsn, each
    // name with the LSN of its descriptor ("." and ".." come first).
    void directory(uint32_t fdLsn, uint32_t dataLsn,
                   const QList<QPair<const char*, uint32_t>>& entries, uint32_t parent = 2)
    {
        std::memset(bytes.data() + qsizetype(dataLsn) * kSectorBytes, 0, kSectorBytes);
        QList<QPair<const char*, uint32_t>> all{{"..", parent}, {".", fdLsn}};
        all += entries;
        descriptor(fdLsn, true, uint32_t(all.size() * os9::kEntryBytes), {{dataLsn, 1}});
        for (qsizetype i = 0; i < all.size(); ++i) {
            name(dataLsn, int(i) * os9::kEntryBytes, all[i].first);
            put24(dataLsn, int(i) * os9::kEntryBytes + os9::kEntryDescriptor, all[i].second);
        }
    }
    // A file: its descriptor at fdLsn and content laid over the segments in order.
    void file(uint32_t fdLsn, const QByteArray& content,
              const QList<QPair<uint32_t, uint32_t>>& segments)
    {
        descriptor(fdLsn, false, uint32_t(content.size()), segments);
        qsizetype done = 0;
        for (const auto& [first, count] : segments) {
            const QByteArray part = content.mid(done, qsizetype(count) * kSectorBytes);
            bytes.replace(qsizetype(first) * kSectorBytes, part.size(), part);
            done += part.size();
        }
    }
};

} // namespace halvex::test
