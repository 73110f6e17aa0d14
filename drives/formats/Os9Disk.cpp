/*
 * Lists an OS-9 disk and reads single files from it, treating each number on the disk as possibly
 * wrong. Both readOs9 and readOs9File start at LSN 0, follow it to the root directory's descriptor
 * and pass that to readOs9Directory, which checks the segments of the directory and of each entry
 * it returns. readOs9File repeats that step for each part of the path, then copies the file's
 * sectors. Directory reads draw on one SectorBudget per call, and problems travel back as text,
 * empty when there is none.
 */
#include "drives/formats/Os9Disk.h"

#include <QList>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>

namespace halvex {

namespace {

using Sector = std::array<uint8_t, kSectorBytes>;

// The disk's numbers are stored with the high byte first, so they are put together byte by byte,
// whatever the host's order.
uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be24(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
uint32_t be32(const uint8_t* p)
{
    return be24(p) << 8 | p[3];
}

// An OS-9 name: characters up to the one with its top bit set, which ends it. Empty when
// no character in the field carries that mark.
bool readName(const uint8_t* bytes, int n, QString& name)
{
    name.clear();
    for (int i = 0; i < n; ++i) {
        // The end mark shares its byte with the last character, so it is masked off first: 43 4D
        // 44 D3 reads as "CMDS".
        const uint8_t c = bytes[i] & 0x7F;
        // Control characters become '?' so that a name can be shown on one line.
        name += c < 0x20 || c == 0x7F ? QChar(u'?') : QChar(c);
        if (bytes[i] & 0x80)
            return true;
    }
    return false;
}

// A run of count sectors in a row, the first at lsn.
struct Segment {
    uint32_t lsn = 0;
    uint32_t count = 0;
};

// The segment list of a descriptor, checked: every run inside the image, none over
// LSN 0 and none over another. Gives the problem, or an empty string.
QString readSegments(const uint8_t* fd, qint64 sectorCount, QList<Segment>& segments)
{
    segments.clear();
    for (int i = 0; i < os9::kMaxSegments; ++i) {
        const uint8_t* p = fd + os9::kSegments + i * os9::kSegmentBytes;
        const Segment s{be24(p), be16(p + 3)};
        // A zero count ends the list early; a descriptor with no such entry uses its 48 slots to
        // the last.
        if (s.count == 0)
            break;
        if (s.lsn == 0)
            return QStringLiteral("a segment covers the identification sector");
        // On a 630-sector image, 10 sectors from LSN 620 just fit, while 11 reach 631 and are
        // refused.
        if (qint64(s.lsn) + s.count > sectorCount)
            return QStringLiteral("a segment lies beyond the end of the image");
        // Runs are half-open, so 5 sectors from LSN 10 end before 15 and another run may start
        // there. A 24-bit LSN plus a 16-bit count cannot overflow 32 bits. Since no sector is
        // named twice, the segments of one file never add up to more than the image.
        for (const Segment& o : segments)
            if (s.lsn < o.lsn + o.count && o.lsn < s.lsn + s.count)
                return QStringLiteral("two segments overlap");
        segments << s;
    }
    return {};
}

qint64 segmentBytes(const QList<Segment>& segments)
{
    qint64 sectors = 0;
    for (const Segment& s : segments)
        sectors += s.count;
    return sectors * kSectorBytes;
}

// The root directory's descriptor, named by the identification sector.
QString readRoot(SectorBudget& budget, const Sector& id, Sector& root)
{
    // An LSN past the end shows up as a failed read, so the number needs no range check of its own
    // here.
    if (!budget.read(be24(id.data() + os9::kRootDir), root.data()))
        return QStringLiteral("the root directory lies beyond the end of the image");
    if (!(root[os9::kAttributes] & os9::kDirectoryBit))
        return QStringLiteral("the root directory is not marked as a directory");
    return {};
}

} // namespace

bool looksLikeOs9(const uint8_t* lsn0)
{
    const uint32_t total = be24(lsn0 + os9::kTotalSectors);
    const uint32_t mapBytes = be16(lsn0 + os9::kMapBytes);
    const uint32_t cluster = be16(lsn0 + os9::kClusterSize);
    const uint32_t root = be24(lsn0 + os9::kRootDir);
    // Three sectors is the least that can hold the identification sector, a bitmap and the root's
    // descriptor. The cluster size must be a power of two.
    if (total < 3 || mapBytes == 0 || cluster == 0 || !std::has_single_bit(cluster))
        return false;
    // LSN 0 is the identification sector itself, so the root's descriptor cannot be there.
    if (root == 0 || root >= total)
        return false;
    // The bitmap has a bit for every cluster.
    return qint64(mapBytes) * 8 * cluster >= total;
}

DiskListing readOs9(const SectorReader& reader, qint64 sectorCount)
{
    DiskListing out;
    out.format = DiskFormat::Os9;
    out.sectors = sectorCount;
    // Bitmap, root directory and file descriptors all draw on this one budget. It keeps a
    // reference to reader, which must outlive it.
    SectorBudget budget(reader, os9::kReadBudget);
    // Returns what has been gathered so far, so the label and free space already found survive the
    // damage. A spent budget looks like any other failed read to the code that asked, so its own
    // message takes the place of theirs here.
    auto damaged = [&out, &budget](const QString& problem) {
        out.damaged = true;
        out.problem =
            budget.exhausted() ? QStringLiteral("the directory is too large to list") : problem;
        return out;
    };

    Sector id{};
    if (!budget.read(0, id.data()))
        return damaged(QStringLiteral("the identification sector cannot be read"));
    out.totalSectors = be24(id.data() + os9::kTotalSectors);
    out.clusterSectors = int(be16(id.data() + os9::kClusterSize));
    // Must come before the cluster count below, which divides by this number.
    if (out.clusterSectors == 0)
        return damaged(QStringLiteral("the cluster size is zero"));
    if (!readName(id.data() + os9::kVolumeName, os9::kNameBytes, out.label))
        return damaged(QStringLiteral("the volume name has no end mark"));

    // Free space: a clear bit in the allocation bitmap is a free cluster.
    const uint32_t mapBytes = be16(id.data() + os9::kMapBytes);
    // Rounded up, since a last, partly filled cluster has a bit too: 630 sectors in clusters of 4
    // make 158 clusters.
    const qint64 clusters = (out.totalSectors + out.clusterSectors - 1) / out.clusterSectors;
    qint64 freeClusters = 0;
    // The bitmap is read a sector at a time from LSN 1; with 300 map bytes, the second round reads
    // LSN 2 and looks at 44 bytes of it.
    for (uint32_t first = 0; first < mapBytes; first += kSectorBytes) {
        Sector map{};
        if (!budget.read(1 + first / kSectorBytes, map.data()))
            return damaged(
                QStringLiteral("the allocation bitmap lies beyond the end of the image"));
        for (uint32_t i = 0; i < kSectorBytes && first + i < mapBytes; ++i)
            for (int bit = 0; bit < 8; ++bit) {
                const qint64 cluster = qint64(first + i) * 8 + bit;
                // The top bit of a byte is its lowest cluster. Bits past the last cluster are
                // padding: 630 clusters take 79 bytes, whose last 2 of 632 bits must not count as
                // free.
                if (cluster < clusters && !(map[i] & (0x80 >> bit)))
                    ++freeClusters;
            }
    }
    // Set once the whole bitmap has been read; a disk that fails before this keeps -1, not known.
    out.freeBytes = freeClusters * out.clusterSectors * kSectorBytes;

    // The root directory's descriptor and the sectors its segments name.
    Sector root{};
    if (const QString problem = readRoot(budget, id, root); !problem.isEmpty())
        return damaged(problem);
    QList<Os9Entry> entries;
    const QString problem = readOs9Directory(budget, sectorCount, root.data(),
                                             QStringLiteral("root directory"), entries);
    // Copied before the problem is looked at, so a damaged directory still shows the entries read
    // ahead of the damage.
    for (const Os9Entry& e : entries)
        out.files << e.file;
    if (!problem.isEmpty())
        return damaged(problem);
    return out;
}

QString readOs9Directory(SectorBudget& budget, qint64 sectorCount, const uint8_t* fd,
                         const QString& what, QList<Os9Entry>& entries)
{
    entries.clear();
    QList<Segment> segments;
    if (const QString problem = readSegments(fd, sectorCount, segments); !problem.isEmpty())
        return what + QStringLiteral(": ") + problem;
    // Held in 64 bits because the 4-byte size can exceed what a signed 32-bit number holds.
    const qint64 dirBytes = be32(fd + os9::kFileSize);

    qint64 offset = 0; // of the current sector within the directory
    for (const Segment& s : segments) {
        // Stops at the directory's size even when its segments have sectors to spare, so unused
        // sectors cost no budget.
        for (uint32_t k = 0; k < s.count && offset < dirBytes; ++k, offset += kSectorBytes) {
            Sector dir{};
            if (!budget.read(s.lsn + k, dir.data()))
                return QStringLiteral("the %1 cannot be read").arg(what);
            for (int e = 0; e < kSectorBytes / os9::kEntryBytes; ++e) {
                // An entry must lie wholly inside the directory's size: 96 bytes hold 3 entries,
                // and the other 5 slots of the sector are ignored.
                if (offset + (e + 1) * os9::kEntryBytes > dirBytes)
                    break;
                const uint8_t* entry = dir.data() + e * os9::kEntryBytes;
                if (entry[0] == 0)
                    continue; // a deleted entry
                Os9Entry found;
                DiskFile& file = found.file;
                if (!readName(entry, os9::kEntryNameBytes, file.name))
                    return QStringLiteral("a name in the %1 has no end mark").arg(what);
                // Skipped before the descriptor is read, so the links to itself and its parent use
                // up no budget.
                if (file.name == u'.' || file.name == QStringLiteral(".."))
                    continue;
                found.descriptor = be24(entry + os9::kEntryDescriptor);
                Sector desc{};
                // LSN 0 holds the identification sector, so it is never accepted as a descriptor.
                if (found.descriptor == 0 || !budget.read(found.descriptor, desc.data()))
                    return QStringLiteral("the descriptor of %1 lies outside the image")
                        .arg(file.name);
                file.directory = desc[os9::kAttributes] & os9::kDirectoryBit;
                file.type = file.directory ? QStringLiteral("directory") : QStringLiteral("file");
                file.size = be32(desc.data() + os9::kFileSize);
                QList<Segment> fileSegments;
                if (const QString problem = readSegments(desc.data(), sectorCount, fileSegments);
                    !problem.isEmpty())
                    return file.name + QStringLiteral(": ") + problem;
                // Segments may hold more than the size, since space goes out in whole sectors, but
                // not less: 300 bytes need 2 sectors, and one segment of 1 sector is reported.
                if (segmentBytes(fileSegments) < file.size)
                    return QStringLiteral("%1 is longer than its segments").arg(file.name);
                entries << found;
            }
        }
    }
    // The segments ran out first: a directory of 512 bytes with a single sector stops at offset
    // 256.
    if (offset < dirBytes)
        return QStringLiteral("the %1 is longer than its segments").arg(what);
    return {};
}

FileRead readOs9File(const SectorReader& reader, qint64 sectorCount, const QString& path)
{
    FileRead out;
    // NotAFile keeps the entry, because it describes the directory that was found; the other
    // errors clear entry and bytes so that no half-read file gets out. The directory list is not
    // touched, so entries put there before damage was met remain.
    auto fail = [&out](FileReadError error, const QString& problem) {
        out.error = error;
        out.problem = problem;
        if (error != FileReadError::NotAFile) {
            out.entry = {};
            out.bytes.clear();
        }
        return out;
    };
    // Empty parts are dropped, so "/CMDS//edit" equals "CMDS/edit", and both "" and "/" mean the
    // root directory.
    const QStringList names = path.split(u'/', Qt::SkipEmptyParts);
    if (names.size() > kMaxPathDepth)
        return fail(FileReadError::NotFound,
                    QStringLiteral("The path %1 is deeper than %2 directories")
                        .arg(path)
                        .arg(kMaxPathDepth));

    // The directories on the way share one budget, as a listing has; the file's own
    // sectors are bounded by the image since its segments lie inside it and never overlap.
    SectorBudget budget(reader, os9::kReadBudget);
    auto damaged = [&](const QString& problem) {
        return fail(FileReadError::Damaged,
                    budget.exhausted() ? QStringLiteral("the directory is too large to list")
                                       : problem);
    };
    Sector id{};
    if (!budget.read(0, id.data()))
        return damaged(QStringLiteral("the identification sector cannot be read"));
    // Holds the descriptor of whatever the path has reached so far, beginning with the root and
    // overwritten at each step; out.entry and where move along with it.
    Sector fd{};
    if (const QString problem = readRoot(budget, id, fd); !problem.isEmpty())
        return damaged(problem);
    out.entry.name = QStringLiteral("/");
    out.entry.type = QStringLiteral("directory");
    out.entry.directory = true;
    out.entry.size = be32(fd.data() + os9::kFileSize);

    QString where = QStringLiteral("root directory");
    for (const QString& name : names) {
        // A file may only be the last part of the path, since its sectors are not directory
        // entries.
        if (!out.entry.directory)
            return fail(FileReadError::NotFound,
                        QStringLiteral("%1 is a file, not a directory").arg(out.entry.name));
        QList<Os9Entry> entries;
        const QString problem = readOs9Directory(budget, sectorCount, fd.data(), where, entries);
        // Searched before the problem is looked at, so a file listed ahead of the damage can still
        // be reached.
        const auto found = std::find_if(entries.cbegin(), entries.cend(), [&](const Os9Entry& e) {
            return e.file.name.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (found == entries.cend()) {
            // In a directory that could not be read to its end the name may lie further on, so
            // this is damage and not a missing file.
            if (!problem.isEmpty())
                return damaged(problem);
            return fail(FileReadError::NotFound,
                        QStringLiteral("There is no file %1 on this disk").arg(path));
        }
        // Copied out because entries ends with this round of the loop.
        out.entry = found->file;
        // The directory reader read and checked this descriptor a moment ago.
        if (!budget.read(found->descriptor, fd.data()))
            return damaged(QStringLiteral("the descriptor of %1 cannot be read").arg(name));
        where = QStringLiteral("directory ") + found->file.name;
    }

    if (out.entry.directory) {
        QList<Os9Entry> entries;
        const QString problem = readOs9Directory(budget, sectorCount, fd.data(), where, entries);
        for (const Os9Entry& e : entries)
            out.directory << e.file;
        if (!problem.isEmpty())
            return damaged(problem);
        return fail(
            FileReadError::NotAFile,
            QStringLiteral("%1 is a directory").arg(path.isEmpty() ? QStringLiteral("/") : path));
    }

    // Os9Entry does not carry the segments, so they are taken again from the descriptor.
    QList<Segment> segments;
    readSegments(fd.data(), sectorCount, segments); // checked with the directory
    // A budget of its own, so a large file is not held to the directory limit. Capped at INT_MAX
    // because the budget counts in an int.
    SectorBudget contents(reader, int(std::min<qint64>(sectorCount, INT_MAX)));
    // The directory reader has held this size against segments inside the image, so a made-up size
    // cannot ask for more memory than the image's own length.
    out.bytes.reserve(qsizetype(out.entry.size));
    for (const Segment& s : segments)
        for (uint32_t k = 0; k < s.count && out.bytes.size() < out.entry.size; ++k) {
            Sector sector{};
            if (!contents.read(s.lsn + k, sector.data()))
                return fail(FileReadError::Damaged, QStringLiteral("sector %1 of %2 cannot be read")
                                                        .arg(s.lsn + k)
                                                        .arg(out.entry.name));
            // The last sector is cut to the size: 300 bytes are 256 from the first sector and 44
            // from the second.
            out.bytes.append(
                reinterpret_cast<const char*>(sector.data()),
                qsizetype(std::min<qint64>(kSectorBytes, out.entry.size - out.bytes.size())));
        }
    // The descriptor was read a second time after the check, and the image may have changed in
    // between, so the length is compared once more.
    if (out.bytes.size() < out.entry.size)
        return fail(FileReadError::Damaged,
                    QStringLiteral("%1 is longer than its segments").arg(out.entry.name));
    return out;
}

} // namespace halvex
