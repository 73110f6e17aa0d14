/*
 * Recognises the header in front of an image's sectors from the file size and first bytes alone.
 * detectImageHeader tries VDK, which has a signature, then JVC, which has none and is told by the
 * remainder of the file size and by plausible field values. A detector that finds no match returns
 * a default header, whose kind Raw means no header. A recognised header that cannot be served
 * keeps its kind and length and gains a refusal.
 */
#include "drives/formats/ImageHeader.h"

#include "drives/formats/SectorReader.h"

namespace halvex {

namespace {

constexpr int kJvcMaxHeader = 5;
constexpr int kVdkMinHeader = 12;
constexpr int kVdkFlags = 11; // low three bits: the compression
constexpr int kVdkCompression = 0x07;

// The cast keeps bytes from 0x80 up from turning negative where char is signed.
uint8_t byteAt(const QByteArray& start, int i)
{
    return uint8_t(start.at(i));
}

ImageHeader detectVdk(qint64 fileSize, const QByteArray& start)
{
    ImageHeader header;
    if (start.size() < kVdkMinHeader || start[0] != 'd' || start[1] != 'k')
        return header;
    const int length = byteAt(start, 2) | byteAt(start, 3) << 8; // little-endian
    // A 12-byte header on 161292 bytes leaves 161280, exactly 630 sectors; with one byte more the
    // match fails.
    if (length < kVdkMinHeader || length > fileSize || length % kSectorBytes == 0 ||
        (fileSize - length) % kSectorBytes != 0)
        return header;
    header.kind = ImageHeader::Kind::Vdk;
    header.length = length;
    if (byteAt(start, kVdkFlags) & kVdkCompression)
        header.refusal = QStringLiteral("It is a compressed VDK image; the CoCo can only be served "
                                        "an uncompressed one.");
    return header;
}

ImageHeader detectJvc(qint64 fileSize, const QByteArray& start)
{
    ImageHeader header;
    // 161282 bytes leave a remainder of 2: a header that gives sectors per track and sides, while
    // the other fields take their defaults.
    const int length = int(fileSize % kSectorBytes);
    if (length < 1 || length > kJvcMaxHeader || start.size() < length)
        return header;
    auto field = [&](int i, int fallback) { return i < length ? int(byteAt(start, i)) : fallback; };
    const int perTrack = field(0, 18);
    const int sides = field(1, 1);
    const int sizeCode = field(2, 1);
    const int first = field(3, 1);
    const int attributes = field(4, 0);
    if (perTrack == 0 || (sides != 1 && sides != 2) || sizeCode > 3 || first > 1 || attributes > 1)
        return header; // not a header after all: raw
    header.kind = ImageHeader::Kind::Jvc;
    header.length = length;
    header.sectorsPerTrack = perTrack;
    header.sides = sides;
    header.firstSector = first;
    // A size code of 2 gives 128 << 2, or 512 bytes.
    if (sizeCode != 1)
        header.refusal = QStringLiteral("Its header says the sectors are %1 bytes; the CoCo's link "
                                        "carries sectors of 256 bytes only.")
                             .arg(128 << sizeCode);
    else if (attributes != 0)
        header.refusal = QStringLiteral("Its header says every sector carries an attribute byte, "
                                        "which the CoCo's link cannot carry.");
    return header;
}

} // namespace

QString ImageHeader::description() const
{
    switch (kind) {
    case Kind::Jvc:
        return length == 1 ? QStringLiteral("JVC header, 1 byte")
                           : QStringLiteral("JVC header, %1 bytes").arg(length);
    case Kind::Vdk:
        return QStringLiteral("VDK header, %1 bytes").arg(length);
    case Kind::Raw:
        break;
    }
    return {};
}

ImageHeader detectImageHeader(qint64 fileSize, const QByteArray& start)
{
    if (fileSize <= 0)
        return {};
    // VDK goes first: a 257-byte VDK header leaves a remainder of 1, and its 'd' would pass as a
    // JVC count of 100 sectors per track.
    if (ImageHeader vdk = detectVdk(fileSize, start); vdk.kind != ImageHeader::Kind::Raw)
        return vdk;
    return detectJvc(fileSize, start);
}

} // namespace halvex
