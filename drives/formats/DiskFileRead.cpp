#include "drives/formats/DiskFileRead.h"

#include "drives/formats/DiskBasic.h"
#include "drives/formats/DiskContents.h"
#include "drives/formats/Os9Disk.h"

namespace halvex {

FileRead readDiskFile(const SectorReader& read, qint64 sectorCount, const QString& path)
{
    // The listing decides the format, so a file is read from the disk the listing shows.
    switch (listDisk(read, sectorCount).format) {
    case DiskFormat::DiskBasic:
        return readDiskBasicFile(read, sectorCount, path);
    case DiskFormat::Os9:
        return readOs9File(read, sectorCount, path);
    case DiskFormat::Unknown:
        break;
    }
    FileRead out;
    out.error = FileReadError::UnknownFormat;
    out.problem = QStringLiteral("The disk's format is unknown, so its files cannot be read");
    return out;
}

} // namespace halvex
