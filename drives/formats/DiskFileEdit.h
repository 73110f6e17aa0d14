#pragma once

#include "drives/formats/DiskBasicEditor.h"
#include "drives/formats/DiskFileRead.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace halvex {

// The refusal of a write to the files of a disk that is in a drive: the CoCo's DOS keeps its
// own copy of the granule table while the disk is in, and would write it back over ours.
inline constexpr const char* kEjectFirst =
    "eject it first: the CoCo keeps its own copy of this disk's table";

// The largest image whose files are written: 80 tracks of 18 sectors (after its header).
inline constexpr qint64 kMaxEditSectors = 80 * 18;

// The file named name (a Disk BASIC name or an OS-9 path) read out of the image open on fd,
// after its header; never writes. Empty, or why the image cannot be read at all (not a
// regular file, a header whose sectors are not 256 bytes).
QString readFileOfImage(int fd, const QString& name, FileRead* read);

// LF and CR LF line ends as the CoCo's CR: how a file stored as ASCII is written.
QByteArray cocoLineEnds(const QByteArray& bytes);

// An image split at its header, as an edit holds it.
struct EditableImage {
    QByteArray head;    // the header's bytes, written back as they were
    QByteArray sectors; // the rest
};
// Reads the image open on fd for an edit: at most kMaxEditSectors sectors after a header
// that is served. Ok, or ReadOnly (a larger disk, an OS-9 one, a header refused) or
// Damaged (it could not be read whole), with the reason.
EditResult readEditableImage(int fd, EditableImage* image);

// Edits the files of the Disk BASIC image file at path: change runs on an editor of its
// sectors, the editor checks the result, and the image is written beside the old one (its
// header and its permissions kept), synced, and renamed over it. Nothing is written when
// change, the check or anything before the rename fails, or the file at path was replaced
// meanwhile. The caller makes sure no drive holds the image.
EditResult editImageFile(const QString& path,
                         const std::function<EditResult(DiskBasicEditor&)>& change);

} // namespace halvex
