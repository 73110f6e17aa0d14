#pragma once

#include <QList>
#include <QString>

#include <cstdint>

namespace halvex {

// One entry of a disk's directory.
struct DiskFile {
    QString name; // "NAME.EXT" for Disk BASIC (no padding), the OS-9 name as stored
    QString type; // "BASIC program", "BASIC data", "machine language", "text"; "directory", "file"
    qint64 size = 0; // bytes
    bool directory = false;
    bool ascii = false; // Disk BASIC: saved as ASCII text rather than binary
};

enum class DiskFormat { Unknown, DiskBasic, Os9 };

// What a disk is and what its directory holds, as far as it could be read.
struct DiskListing {
    DiskFormat format = DiskFormat::Unknown;
    QString label;           // the OS-9 volume name; Disk BASIC disks have none
    bool damaged = false;    // reading stopped at something impossible
    QString problem;         // what that was, for people
    qint64 sectors = 0;      // the image's size in 256-byte sectors (a short last one counts)
    qint64 freeBytes = -1;   // -1: not known
    int freeGranules = -1;   // Disk BASIC only
    int clusterSectors = 0;  // OS-9 only: sectors per cluster
    qint64 totalSectors = 0; // OS-9 only: sectors the identification sector claims
    QList<DiskFile> files;   // in directory order; "." and ".." left out
};

// "Disk BASIC", "OS-9", "unknown format".
QString formatName(DiskFormat format);
// "decb", "os9", "unknown".
QString formatKey(DiskFormat format);
// A line for people: "Disk BASIC — 12 files", "OS-9 — 1 file, damaged", "unknown format — 630
// sectors".
QString listingSummary(const DiskListing& listing);

} // namespace halvex
