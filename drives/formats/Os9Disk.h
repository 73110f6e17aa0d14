#pragma once

#include "drives/formats/DiskFileRead.h"
#include "drives/formats/DiskListing.h"
#include "drives/formats/SectorReader.h"

namespace halvex {

// The layout of an OS-9 (RBF) disk: the identification sector at LSN 0, the allocation
// bitmap from LSN 1, and files reached through file descriptors whose segment lists give
// the runs of sectors that hold them.
namespace os9 {
// Identification sector.
constexpr int kTotalSectors = 0x00; // 3 bytes
constexpr int kMapBytes = 0x04;     // 2 bytes
constexpr int kClusterSize = 0x06;  // 2 bytes, sectors per cluster
constexpr int kRootDir = 0x08;      // 3 bytes, LSN of the root directory's descriptor
constexpr int kVolumeName = 0x1F;   // 32 bytes, last character with its top bit set
constexpr int kNameBytes = 32;
// File descriptor.
constexpr int kAttributes = 0x00; // top bit: a directory
constexpr int kFileSize = 0x09;   // 4 bytes
constexpr int kSegments = 0x10;   // 48 entries of a 3-byte LSN and a 2-byte sector count
constexpr int kSegmentBytes = 5;
constexpr int kMaxSegments = (kSectorBytes - kSegments) / kSegmentBytes;
constexpr uint8_t kDirectoryBit = 0x80;
// Directory entry: 29 bytes of name, then the 3-byte LSN of the file's descriptor.
constexpr int kEntryBytes = 32;
constexpr int kEntryNameBytes = 29;
constexpr int kEntryDescriptor = 29;
// Sectors one listing reads at most: the bitmap, the root directory, one descriptor a file.
constexpr int kReadBudget = 4096;
} // namespace os9

// Whether the identification sector (LSN 0) holds numbers that fit together.
bool looksLikeOs9(const uint8_t* lsn0);

// The volume name, free space and root directory of an OS-9 disk. Reads at most
// os9::kReadBudget sectors; stops at the first impossible thing.
DiskListing readOs9(const SectorReader& read, qint64 sectorCount);

// One entry of an OS-9 directory and the LSN of its file descriptor.
struct Os9Entry {
    DiskFile file;
    uint32_t descriptor = 0;
};

// Reads the directory whose file descriptor is fd into entries, in directory order ("." and
// ".." left out), reading and checking every entry's descriptor: its segments inside the
// image, apart and long enough for its size. what names the directory in the problem
// ("root directory", "directory CMDS"). Gives the first impossible thing, or an empty
// string; entries holds what was read before it.
QString readOs9Directory(SectorBudget& budget, qint64 sectorCount, const uint8_t* fd,
                         const QString& what, QList<Os9Entry>& entries);

// The file at path (components apart by '/', matched without regard to case; at most
// kMaxPathDepth of them): its segments cut by its size. A path that names a directory gives
// NotAFile with the directory's entries. The directories on the way share a budget of
// os9::kReadBudget sectors; the file's own reads are at most the image's sectors.
FileRead readOs9File(const SectorReader& read, qint64 sectorCount, const QString& path);

} // namespace halvex
