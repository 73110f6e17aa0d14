#include "drives/formats/Os9Disk.h"

#include <QList>

#include <array>
#include <bit>

namespace halvex {

namespace {

using Sector = std::array<uint8_t, kSectorBytes>;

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
        const uint8_t c = bytes[i] & 0x7F;
        name += c < 0x20 || c == 0x7F ? QChar(u'?') : QChar(c);
        if (bytes[i] & 0x80)
            return true;
    }
    return false;
}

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
        if (s.count == 0)
            break;
        if (s.lsn == 0)
            return QStringLiteral("a segment covers the identification sector");
        if (qint64(s.lsn) + s.count > sectorCount)
            return QStringLiteral("a segment lies beyond the end of the image");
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

} // namespace

bool looksLikeOs9(const uint8_t* lsn0)
{
    const uint32_t total = be24(lsn0 + os9::kTotalSectors);
    const uint32_t mapBytes = be16(lsn0 + os9::kMapBytes);
    const uint32_t cluster = be16(lsn0 + os9::kClusterSize);
    const uint32_t root = be24(lsn0 + os9::kRootDir);
    if (total < 3 || mapBytes == 0 || cluster == 0 || !std::has_single_bit(cluster))
        return false;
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
    SectorBudget budget(reader, os9::kReadBudget);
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
    if (out.clusterSectors == 0)
        return damaged(QStringLiteral("the cluster size is zero"));
    if (!readName(id.data() + os9::kVolumeName, os9::kNameBytes, out.label))
        return damaged(QStringLiteral("the volume name has no end mark"));

    // Free space: a clear bit in the allocation bitmap is a free cluster.
    const uint32_t mapBytes = be16(id.data() + os9::kMapBytes);
    const qint64 clusters = (out.totalSectors + out.clusterSectors - 1) / out.clusterSectors;
    qint64 freeClusters = 0;
    for (uint32_t first = 0; first < mapBytes; first += kSectorBytes) {
        Sector map{};
        if (!budget.read(1 + first / kSectorBytes, map.data()))
            return damaged(
                QStringLiteral("the allocation bitmap lies beyond the end of the image"));
        for (uint32_t i = 0; i < kSectorBytes && first + i < mapBytes; ++i)
            for (int bit = 0; bit < 8; ++bit) {
                const qint64 cluster = qint64(first + i) * 8 + bit;
                if (cluster < clusters && !(map[i] & (0x80 >> bit)))
                    ++freeClusters;
            }
    }
    out.freeBytes = freeClusters * out.clusterSectors * kSectorBytes;

    // The root directory's descriptor and the sectors its segments name.
    const uint32_t rootLsn = be24(id.data() + os9::kRootDir);
    Sector root{};
    if (!budget.read(rootLsn, root.data()))
        return damaged(QStringLiteral("the root directory lies beyond the end of the image"));
    if (!(root[os9::kAttributes] & os9::kDirectoryBit))
        return damaged(QStringLiteral("the root directory is not marked as a directory"));
    QList<Segment> segments;
    if (const QString problem = readSegments(root.data(), sectorCount, segments);
        !problem.isEmpty())
        return damaged(QStringLiteral("root directory: ") + problem);
    const qint64 dirBytes = be32(root.data() + os9::kFileSize);

    qint64 offset = 0; // of the current sector within the directory
    for (const Segment& s : segments) {
        for (uint32_t k = 0; k < s.count && offset < dirBytes; ++k, offset += kSectorBytes) {
            Sector dir{};
            if (!budget.read(s.lsn + k, dir.data()))
                return damaged(QStringLiteral("the root directory cannot be read"));
            for (int e = 0; e < kSectorBytes / os9::kEntryBytes; ++e) {
                if (offset + (e + 1) * os9::kEntryBytes > dirBytes)
                    break;
                const uint8_t* entry = dir.data() + e * os9::kEntryBytes;
                if (entry[0] == 0)
                    continue; // a deleted entry
                DiskFile file;
                if (!readName(entry, os9::kEntryNameBytes, file.name))
                    return damaged(QStringLiteral("a name in the root directory has no end mark"));
                if (file.name == u'.' || file.name == QStringLiteral(".."))
                    continue;
                const uint32_t fdLsn = be24(entry + os9::kEntryDescriptor);
                Sector fd{};
                if (fdLsn == 0 || !budget.read(fdLsn, fd.data()))
                    return damaged(QStringLiteral("the descriptor of %1 lies outside the image")
                                       .arg(file.name));
                file.directory = fd[os9::kAttributes] & os9::kDirectoryBit;
                file.type = file.directory ? QStringLiteral("directory") : QStringLiteral("file");
                file.size = be32(fd.data() + os9::kFileSize);
                QList<Segment> fileSegments;
                if (const QString problem = readSegments(fd.data(), sectorCount, fileSegments);
                    !problem.isEmpty())
                    return damaged(file.name + QStringLiteral(": ") + problem);
                if (segmentBytes(fileSegments) < file.size)
                    return damaged(QStringLiteral("%1 is longer than its segments").arg(file.name));
                out.files << file;
            }
        }
    }
    if (offset < dirBytes)
        return damaged(QStringLiteral("the root directory is longer than its segments"));
    return out;
}

} // namespace halvex
