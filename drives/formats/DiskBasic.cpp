#include "drives/formats/DiskBasic.h"

#include <array>

namespace halvex {

namespace {

using Sector = std::array<uint8_t, kSectorBytes>;

// A granule table entry that can stand on a disk: free, a granule, or a last granule
// using 0 to 9 of its sectors.
bool validEntry(uint8_t v)
{
    return v == decb::kFree || v < decb::kGranules ||
           (v >= decb::kLast && v <= decb::kLast + decb::kSectorsPerGranule);
}

// Latin-1 with control characters shown as '?', trailing padding removed.
QString nameText(const uint8_t* bytes, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += bytes[i] < 0x20 || bytes[i] == 0x7F ? QChar(u'?') : QChar(bytes[i]);
    while (out.endsWith(u' '))
        out.chop(1);
    return out;
}

QString typeText(uint8_t type)
{
    switch (type) {
    case 0:
        return QStringLiteral("BASIC program");
    case 1:
        return QStringLiteral("BASIC data");
    case 2:
        return QStringLiteral("machine language");
    case 3:
        return QStringLiteral("text");
    default:
        return QStringLiteral("type %1").arg(type);
    }
}

} // namespace

bool looksLikeDiskBasic(const SectorReader& read, qint64 sectorCount)
{
    if (sectorCount <= decb::kGranuleTableLsn)
        return false;
    Sector table{};
    if (!read(decb::kGranuleTableLsn, table.data()))
        return false;
    // A granule that names itself as its successor never stands in a sound table.
    for (int g = 0; g < decb::kGranules; ++g)
        if (!validEntry(table[size_t(g)]) || table[size_t(g)] == g)
            return false;
    return true;
}

DiskListing readDiskBasic(const SectorReader& read, qint64 sectorCount)
{
    DiskListing out;
    out.format = DiskFormat::DiskBasic;
    out.sectors = sectorCount;
    auto damaged = [&out](const QString& problem) {
        out.damaged = true;
        out.problem = problem;
        return out;
    };

    Sector table{};
    if (!read(decb::kGranuleTableLsn, table.data()))
        return damaged(QStringLiteral("the granule table lies beyond the end of the image"));
    int free = 0;
    for (int g = 0; g < decb::kGranules; ++g)
        free += table[size_t(g)] == decb::kFree ? 1 : 0;
    out.freeGranules = free;
    out.freeBytes = free * decb::kGranuleBytes;

    // Which file owns each granule: one granule in two chains is impossible.
    std::array<bool, decb::kGranules> owned{};
    for (int s = 0; s < decb::kDirectorySectors; ++s) {
        Sector dir{};
        if (!read(decb::kFirstDirectoryLsn + uint32_t(s), dir.data()))
            return damaged(
                QStringLiteral("directory sector %1 lies beyond the end of the image").arg(s + 3));
        for (int e = 0; e < decb::kEntriesPerSector; ++e) {
            const uint8_t* entry = dir.data() + e * decb::kEntryBytes;
            if (entry[0] == 0xFF)
                return out; // the end of the directory: no entry follows
            if (entry[0] == 0x00)
                continue; // a killed file
            DiskFile file;
            file.name = nameText(entry, 8);
            const QString ext = nameText(entry + 8, 3);
            if (!ext.isEmpty())
                file.name += u'.' + ext;
            file.type = typeText(entry[11]);
            file.ascii = entry[12] != 0;
            const int lastBytes = entry[14] << 8 | entry[15];
            if (lastBytes > kSectorBytes)
                return damaged(QStringLiteral("%1 says its last sector holds %2 bytes")
                                   .arg(file.name)
                                   .arg(lastBytes));
            // Follow the chain: each step must reach an unowned granule, and the chain
            // ends with a "last" entry within 68 steps since no granule repeats.
            int g = entry[13];
            int granules = 0;
            for (;;) {
                if (g >= decb::kGranules)
                    return damaged(QStringLiteral("%1 points to granule %2, beyond the last one")
                                       .arg(file.name)
                                       .arg(g));
                if (owned[size_t(g)])
                    return damaged(
                        QStringLiteral("granule %1 of %2 belongs to another chain or loops")
                            .arg(g)
                            .arg(file.name));
                owned[size_t(g)] = true;
                ++granules;
                const uint8_t next = table[size_t(g)];
                if (next >= decb::kLast && next <= decb::kLast + decb::kSectorsPerGranule) {
                    const int sectors = next - decb::kLast;
                    file.size = (granules - 1) * decb::kGranuleBytes +
                                (sectors > 0 ? (sectors - 1) * kSectorBytes + lastBytes : 0);
                    break;
                }
                if (next == decb::kFree || next >= decb::kGranules)
                    return damaged(QStringLiteral("the chain of %1 reaches an impossible entry "
                                                  "(0x%2) at granule %3")
                                       .arg(file.name)
                                       .arg(next, 2, 16, QChar(u'0'))
                                       .arg(g));
                g = next;
            }
            out.files << file;
        }
    }
    return out;
}

QByteArray makeBlankDiskBasic()
{
    QByteArray disk(qsizetype(decb::kDiskBytes), char(0xFF));
    const qsizetype table = qsizetype(decb::kGranuleTableLsn) * kSectorBytes;
    disk.replace(table + decb::kGranules, kSectorBytes - decb::kGranules,
                 QByteArray(kSectorBytes - decb::kGranules, '\0'));
    return disk;
}

} // namespace halvex
