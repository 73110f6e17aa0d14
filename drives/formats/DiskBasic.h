#pragma once

#include "drives/formats/DiskFileRead.h"
#include "drives/formats/DiskListing.h"
#include "drives/formats/SectorReader.h"

#include <QByteArray>

namespace halvex {

// The layout of a Disk BASIC disk: 35 tracks of 18 sectors, track 17 holding the granule
// table (its sector 2) and the directory (its sectors 3 to 11, 8 entries of 32 bytes each).
// The other 34 tracks hold 68 granules of 9 sectors, two to a track.
namespace decb {
constexpr int kTracks = 35;
constexpr int kSectorsPerTrack = 18;
constexpr int kDiskSectors = kTracks * kSectorsPerTrack;           // 630
constexpr qint64 kDiskBytes = qint64(kDiskSectors) * kSectorBytes; // 161,280
constexpr int kDirectoryTrack = 17;
constexpr uint32_t kGranuleTableLsn = kDirectoryTrack * kSectorsPerTrack + 1; // 307
constexpr uint32_t kFirstDirectoryLsn = kGranuleTableLsn + 1;                 // 308
constexpr int kDirectorySectors = 9;
constexpr int kEntryBytes = 32;
constexpr int kEntriesPerSector = kSectorBytes / kEntryBytes;
constexpr int kDirectoryEntries = kDirectorySectors * kEntriesPerSector; // 72
// A directory entry: the name and extension padded with spaces, the type, the ASCII flag
// (0x00 binary, 0xFF ASCII), the first granule and the bytes used in the last sector
// (big-endian). The rest of the 32 bytes is zero.
constexpr int kNameBytes = 8;
constexpr int kExtBytes = 3;
constexpr int kEntryType = 11;
constexpr int kEntryAscii = 12;
constexpr int kEntryFirstGranule = 13;
constexpr int kEntryLastBytes = 14;
// First byte of an entry: a killed file, or the end of the directory (DSKINI fills it so).
constexpr uint8_t kKilled = 0x00;
constexpr uint8_t kEndMark = 0xFF;
constexpr int kGranules = 68;
constexpr int kSectorsPerGranule = 9;
constexpr qint64 kGranuleBytes = kSectorsPerGranule * kSectorBytes;
constexpr qint64 kMaxFileBytes = kGranules * kGranuleBytes; // 156,672: the whole disk

// First LSN of granule g: granules 0..33 lie on tracks 0..16, 34..67 on tracks 18..34.
constexpr uint32_t granuleLsn(int g)
{
    const int track = g / 2 + (g >= 2 * kDirectoryTrack ? 1 : 0);
    return uint32_t(track * kSectorsPerTrack + (g % 2) * kSectorsPerGranule);
}

// Granule table values: free, the next granule, or the last one with the sectors it uses.
constexpr uint8_t kFree = 0xFF;
constexpr uint8_t kLast = 0xC0;
} // namespace decb

// Whether an image of sectorCount sectors reads as a Disk BASIC disk: its granule table
// holds nothing but the values a granule table can hold, and no granule follows itself.
bool looksLikeDiskBasic(const SectorReader& read, qint64 sectorCount);

// The files and free granules of a Disk BASIC disk. Reads the granule table and the
// directory (ten sectors) and nothing else; stops at the first impossible thing.
DiskListing readDiskBasic(const SectorReader& read, qint64 sectorCount);

// The file called name ("HELLO.BAS", any case; "NOEXT" for a file without an extension):
// its granule chain, checked as the listing checks it, cut by the last sector's byte
// count. A file listed before the directory's damage is read unless the damage is another
// chain running into its granules. Reads the listing's ten sectors and the file's, at most
// 612.
FileRead readDiskBasicFile(const SectorReader& read, qint64 sectorCount, const QString& name);

// A disk as the CoCo's DSKINI leaves it: every sector filled with 0xFF, except the granule
// table, whose 68 entries say free (0xFF) and whose other bytes are zero. 161,280 bytes.
QByteArray makeBlankDiskBasic();

} // namespace halvex
