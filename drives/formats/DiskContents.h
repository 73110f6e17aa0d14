#pragma once

#include "drives/formats/DiskListing.h"
#include "drives/formats/SectorReader.h"

namespace halvex {

// Says what an image of sectorCount whole sectors is and lists its files: OS-9 when the
// identification sector fits together, Disk BASIC when the granule table does (or the
// image has the size of a Disk BASIC disk), else an unknown format. Reads a bounded
// number of sectors and never writes.
DiskListing listDisk(const SectorReader& read, qint64 sectorCount);

} // namespace halvex
