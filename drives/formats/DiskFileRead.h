#pragma once

#include "drives/formats/DiskListing.h"
#include "drives/formats/SectorReader.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace halvex {

// Why a file could not be read out of a disk.
enum class FileReadError {
    None,
    NotFound,
    NotAFile, // names an OS-9 directory: see FileRead::directory
    Damaged,
    UnknownFormat
};

struct FileRead {
    FileReadError error = FileReadError::None;
    QString
        problem; // for people: "There is no file HELLO.BAS on this disk", the reader's reason, ...
    DiskFile entry;   // the directory entry (name as stored, type, size, ascii, directory)
    QByteArray bytes; // Disk BASIC: the chain cut by the last sector's count; OS-9: the segments
                      // cut by the size
    QList<DiskFile> directory; // when the path names an OS-9 directory: its entries ("." and
                               // ".." left out)
};

// The deepest OS-9 path a file read follows, in components.
constexpr int kMaxPathDepth = 16;

// Reads the file named by path: a Disk BASIC name ("HELLO.BAS", matched without regard to case,
// "HELLO" matches a file with an empty extension) or an OS-9 path ("CMDS/dir", components matched
// without regard to case, as OS-9 does; an empty path or "/" names the root directory).
// Bounded: never reads more sectors than the image has, never loops.
FileRead readDiskFile(const SectorReader& read, qint64 sectorCount, const QString& path);

} // namespace halvex
