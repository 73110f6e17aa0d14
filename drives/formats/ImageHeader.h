#pragma once

#include <QByteArray>
#include <QString>

namespace halvex {

// The header some image files carry in front of their sectors, as recognised from the
// file's length and first bytes. The sectors of an image with a header start right after
// it: LSN n at byte length + n × 256. When in doubt, an image is raw.
struct ImageHeader {
    enum class Kind { Raw, Jvc, Vdk };
    Kind kind = Kind::Raw;
    int length = 0; // bytes before LSN 0
    // Set when the header is recognised but its sectors cannot be served over the link;
    // says why.
    QString refusal;
    // JVC: the geometry it gives (defaults for the bytes it leaves out).
    int sectorsPerTrack = 18;
    int sides = 1;
    int firstSector = 1;

    bool servable() const { return refusal.isEmpty(); }
    // "JVC header, 2 bytes", "VDK header, 12 bytes"; empty for a raw image.
    QString description() const;
};

// The most bytes of the file's start that recognising a header looks at.
constexpr int kImageHeaderProbeBytes = 12;

// Recognises the header of an image of fileSize bytes whose first bytes are start (at
// least min(fileSize, kImageHeaderProbeBytes) of them):
// - JVC: the length is 1 to 5 bytes past a whole number of sectors, and those bytes read
//   as sectors per track (not 0), sides (1 or 2), sector size code (0..3, 1 = 256 bytes),
//   first sector number (0 or 1) and attribute flag (0 or 1), each missing byte taking its
//   default;
// - VDK: the signature "dk" and a header length of at least 12 that leaves a whole number
//   of sectors after it (and is not itself a whole number of sectors).
// A JVC header of other than 256-byte sectors or with attribute bytes, and a compressed
// VDK image, are recognised and refused.
ImageHeader detectImageHeader(qint64 fileSize, const QByteArray& start);

} // namespace halvex
