/*
 * Puts disk formats and listings into words: formatName for people, formatKey as a short
 * lower-case key, and listingSummary as one line built on formatName. Both switches leave Unknown
 * to the return after them, which also catches a value outside the enum.
 */
#include "drives/formats/DiskListing.h"

namespace halvex {

QString formatName(DiskFormat format)
{
    switch (format) {
    case DiskFormat::DiskBasic:
        return QStringLiteral("Disk BASIC");
    case DiskFormat::Os9:
        return QStringLiteral("OS-9");
    case DiskFormat::Unknown:
        break;
    }
    return QStringLiteral("unknown format");
}

QString formatKey(DiskFormat format)
{
    switch (format) {
    case DiskFormat::DiskBasic:
        return QStringLiteral("decb");
    case DiskFormat::Os9:
        return QStringLiteral("os9");
    case DiskFormat::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString listingSummary(const DiskListing& listing)
{
    QString text = formatName(listing.format) + QStringLiteral(" \u2014 ");
    // Without a known format there is no directory to count files from, so the size in sectors is
    // given.
    if (listing.format == DiskFormat::Unknown) {
        text += listing.sectors == 1 ? QStringLiteral("1 sector")
                                     : QStringLiteral("%1 sectors").arg(listing.sectors);
    } else {
        const qsizetype n = listing.files.size();
        text += n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
    }
    if (listing.damaged)
        text += QStringLiteral(", damaged");
    return text;
}

} // namespace halvex
