#include "drives/formats/DiskContents.h"

#include "drives/formats/DiskBasic.h"
#include "drives/formats/Os9Disk.h"

#include <array>

namespace halvex {

namespace {

// Sizes of Disk BASIC disks: 35 or 40 tracks, one side or two, and 80 tracks.
bool hasDiskBasicSize(qint64 sectors)
{
    for (const int tracks : {35, 40, 70, 80})
        if (sectors == qint64(tracks) * decb::kSectorsPerTrack)
            return true;
    return false;
}

} // namespace

DiskListing listDisk(const SectorReader& read, qint64 sectorCount)
{
    std::array<uint8_t, kSectorBytes> lsn0{};
    const bool os9 = sectorCount > 0 && read(0, lsn0.data()) && looksLikeOs9(lsn0.data());
    if (os9) {
        DiskListing listing = readOs9(read, sectorCount);
        // Data that happens to fit at LSN 0 of a sound Disk BASIC disk.
        if (listing.damaged && looksLikeDiskBasic(read, sectorCount)) {
            DiskListing decb = readDiskBasic(read, sectorCount);
            if (!decb.damaged && !decb.files.isEmpty())
                return decb;
        }
        return listing;
    }
    if (hasDiskBasicSize(sectorCount) || looksLikeDiskBasic(read, sectorCount))
        return readDiskBasic(read, sectorCount);
    DiskListing unknown;
    unknown.sectors = sectorCount;
    return unknown;
}

} // namespace halvex
