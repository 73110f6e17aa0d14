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

namespace {

// A directory read with every file's granule chain followed: what the listing shows and
// what a file read needs. The one walk of the chains both share.
struct DirectoryWalk {
    DiskListing listing; // files in directory order as far as read; damaged and why
    struct Chain {
        QList<uint8_t> granules; // in order
        int lastSectors = 0;     // sectors the last granule uses
        int lastBytes = 0;       // bytes the last of those holds
    };
    QList<Chain> chains; // one per listed file
    // When the walk stopped at a granule already in a listed file's chain: that file.
    qsizetype crossed = -1;
};

DirectoryWalk walkDirectory(const SectorReader& read, qint64 sectorCount)
{
    DirectoryWalk walk;
    DiskListing& out = walk.listing;
    out.format = DiskFormat::DiskBasic;
    out.sectors = sectorCount;
    auto damaged = [&walk, &out](const QString& problem) {
        out.damaged = true;
        out.problem = problem;
        return walk;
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
    std::array<qsizetype, decb::kGranules> owner;
    owner.fill(-1);
    for (int s = 0; s < decb::kDirectorySectors; ++s) {
        Sector dir{};
        if (!read(decb::kFirstDirectoryLsn + uint32_t(s), dir.data()))
            return damaged(
                QStringLiteral("directory sector %1 lies beyond the end of the image").arg(s + 3));
        for (int e = 0; e < decb::kEntriesPerSector; ++e) {
            const uint8_t* entry = dir.data() + e * decb::kEntryBytes;
            if (entry[0] == 0xFF)
                return walk; // the end of the directory: no entry follows
            if (entry[0] == 0x00)
                continue; // a killed file
            DiskFile file;
            file.name = nameText(entry, 8);
            const QString ext = nameText(entry + 8, 3);
            if (!ext.isEmpty())
                file.name += u'.' + ext;
            file.type = typeText(entry[11]);
            file.ascii = entry[12] != 0;
            DirectoryWalk::Chain chain;
            chain.lastBytes = entry[14] << 8 | entry[15];
            if (chain.lastBytes > kSectorBytes)
                return damaged(QStringLiteral("%1 says its last sector holds %2 bytes")
                                   .arg(file.name)
                                   .arg(chain.lastBytes));
            // Follow the chain: each step must reach an unowned granule, and the chain
            // ends with a "last" entry within 68 steps since no granule repeats.
            const qsizetype self = out.files.size();
            int g = entry[13];
            for (;;) {
                if (g >= decb::kGranules)
                    return damaged(QStringLiteral("%1 points to granule %2, beyond the last one")
                                       .arg(file.name)
                                       .arg(g));
                if (owner[size_t(g)] >= 0) {
                    walk.crossed = owner[size_t(g)] == self ? -1 : owner[size_t(g)];
                    return damaged(
                        QStringLiteral("granule %1 of %2 belongs to another chain or loops")
                            .arg(g)
                            .arg(file.name));
                }
                owner[size_t(g)] = self;
                chain.granules << uint8_t(g);
                const uint8_t next = table[size_t(g)];
                if (next >= decb::kLast && next <= decb::kLast + decb::kSectorsPerGranule) {
                    chain.lastSectors = next - decb::kLast;
                    file.size = (chain.granules.size() - 1) * decb::kGranuleBytes +
                                (chain.lastSectors > 0
                                     ? (chain.lastSectors - 1) * kSectorBytes + chain.lastBytes
                                     : 0);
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
            walk.chains << chain;
        }
    }
    return walk;
}

// Whether a directory name ("HELLO.BAS", "NOEXT") is the one a path asks for.
bool nameMatches(const QString& stored, QString wanted)
{
    if (wanted.endsWith(u'.'))
        wanted.chop(1); // "NOEXT." names the file without an extension
    return stored.compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

DiskListing readDiskBasic(const SectorReader& read, qint64 sectorCount)
{
    return walkDirectory(read, sectorCount).listing;
}

FileRead readDiskBasicFile(const SectorReader& read, qint64 sectorCount, const QString& name)
{
    FileRead out;
    const DirectoryWalk walk = walkDirectory(read, sectorCount);
    const DiskListing& listing = walk.listing;
    qsizetype index = -1;
    for (qsizetype i = 0; i < listing.files.size() && index < 0; ++i)
        if (nameMatches(listing.files[i].name, name))
            index = i;
    // A file listed before the damage was read whole, unless the damage is a later
    // chain running into its granules.
    if (listing.damaged && (index < 0 || index == walk.crossed)) {
        out.error = FileReadError::Damaged;
        out.problem = listing.problem;
        return out;
    }
    if (index < 0) {
        out.error = FileReadError::NotFound;
        out.problem = QStringLiteral("There is no file %1 on this disk").arg(name);
        return out;
    }
    out.entry = listing.files[index];
    const DirectoryWalk::Chain& chain = walk.chains[index];
    out.bytes.reserve(qsizetype(out.entry.size));
    for (qsizetype i = 0; i < chain.granules.size(); ++i) {
        const bool last = i + 1 == chain.granules.size();
        const int sectors = last ? chain.lastSectors : decb::kSectorsPerGranule;
        const uint32_t first = decb::granuleLsn(chain.granules[i]);
        for (int k = 0; k < sectors; ++k) {
            Sector sector{};
            if (!read(first + uint32_t(k), sector.data())) {
                out.error = FileReadError::Damaged;
                out.problem = QStringLiteral("granule %1 of %2 lies beyond the end of the image")
                                  .arg(chain.granules[i])
                                  .arg(out.entry.name);
                out.bytes.clear();
                return out;
            }
            const int n = last && k + 1 == sectors ? chain.lastBytes : kSectorBytes;
            out.bytes.append(reinterpret_cast<const char*>(sector.data()), n);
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
