/*
 * Builds disk images in memory, lists them with listDisk and compares the result with what was put
 * in. DecbDisk and Os9Disk write directory entries, granule chains and descriptors into plain
 * bytes, MemoryImage hands those bytes out by sector and counts the reads, and the listing carries
 * files, free space and a damage flag back. Sound images must give an exact listing, while spoiled
 * ones must keep the files read before the fault and name a problem. The read count is checked as
 * well, so a misleading image cannot make a listing run on unnoticed. Each test builds its own
 * images, so the order of the tests does not matter.
 */
#include "DiskFixtures.h"
#include "drives/formats/DiskContents.h"
#include "drives/formats/DiskFileRead.h"

#include <QRandomGenerator>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

// Test columns are stored in a QVariant, so the enum has to be known to the meta-type system
// before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(halvex::DiskFormat)

namespace {

// Goes through the image's own reader, so each sector fetched is counted in image.reads, and the
// tests can check afterwards how much work the listing did.
DiskListing list(MemoryImage& image)
{
    return listDisk(image.reader(), image.sectors());
}

// "NAME|type|size|ascii" per file, so a whole listing compares in one go.
QStringList describe(const DiskListing& listing)
{
    // The last field joins two marks: A or B for ASCII or binary, then D for a directory. A
    // directory of 64 bytes named CMDS becomes "CMDS|directory|64|BD".
    QStringList out;
    for (const DiskFile& f : listing.files)
        out << QStringLiteral("%1|%2|%3|%4%5")
                   .arg(f.name, f.type)
                   .arg(f.size)
                   .arg(f.ascii ? QStringLiteral("A") : QStringLiteral("B"))
                   .arg(f.directory ? QStringLiteral("D") : QString());
    return out;
}

// A Disk BASIC disk with one file of each type, a killed entry, a file without an
// extension and one whose chain crosses the directory track.
DecbDisk sampleDecb()
{
    DecbDisk d;
    // The arguments are slot, name, extension, type, ASCII flag, first granule and the bytes used
    // in the last sector. The entry holds no total size, so the reader has to work it out from the
    // chain: 2 * 256 + 100 = 612 here.
    d.entry(0, "HELLO", "BAS", 0, false, 0, 100);
    d.chain({0}, 3); // 2 full sectors and 100 bytes
    d.entry(1, "SCORES", "DAT", 1, true, 1, 256);
    d.chain({1}, 1);
    d.entry(2, "KILLED", "BIN", 2, false, 2, 5);
    // A zero in the first byte of the name marks a killed entry. Its slot stays in place, so the
    // reader must step over it and still find the entries behind it. Granule 2 gets no chain and
    // therefore counts as free.
    d.at(decb::kFirstDirectoryLsn, 2 * decb::kEntryBytes) = 0x00;
    d.entry(3, "GAME", "BIN", 2, false, 33, 256);
    d.chain({33, 34, 50}, 9); // spans three granules, across track 17
    // The smallest file with content: no full sector and one byte in the last one, so its size is
    // 1.
    d.entry(4, "NOTES", "TXT", 3, true, 10, 1);
    d.chain({10}, 1);
    d.entry(5, "NOEXT", "", 2, false, 11, 0);
    d.chain({11}, 0); // an empty file still holds its granule
    return d;
}

} // namespace

// The directory readers of Disk BASIC and OS-9 disks, the blank Disk BASIC disk, and
// images made to mislead them.
class TestDiskFormats : public QObject {
    Q_OBJECT
private slots:
    void diskBasicListing();
    void granuleLsns_data();
    void granuleLsns();
    void blankDiskBasic();
    void os9Listing();
    void unknownFormat_data();
    void unknownFormat();
    void hostileImages_data();
    void hostileImages();
    void imageShrinksWhileListed();
    void randomBytes();
};

// Checks names, types, sizes and free space of the sample disk against values worked out by hand,
// then the number of sectors it took to find them.
void TestDiskFormats::diskBasicListing()
{
    MemoryImage image{sampleDecb().bytes};
    const DiskListing l = list(image);
    QCOMPARE(l.format, DiskFormat::DiskBasic);
    QVERIFY2(!l.damaged, qPrintable(l.problem));
    // GAME.BIN fills 9 + 9 + 9 = 27 sectors and its last one is full, so its size is 26 * 256 +
    // 256 = 6912. KILLED must not appear, and the rest must keep the order of their slots.
    QCOMPARE(describe(l), QStringList({
                              "HELLO.BAS|BASIC program|612|B",
                              "SCORES.DAT|BASIC data|256|A",
                              "GAME.BIN|machine language|6912|B",
                              "NOTES.TXT|text|1|A",
                              "NOEXT|machine language|0|B",
                          }));
    // Seven of the 68 granules are held: 0, 1, 33, 34, 50, 10 and 11. The empty NOEXT counts too,
    // and the killed file does not.
    QCOMPARE(l.freeGranules, 68 - 7);
    QCOMPARE(l.freeBytes, qint64(61) * 9 * 256);
    QCOMPARE(l.label, QString());
    QCOMPARE(listingSummary(l), QStringLiteral("Disk BASIC \u2014 5 files"));
    // The files' own data takes 3 + 1 + 27 + 1 = 32 sectors, so this bound fails as soon as the
    // listing starts to read file contents.
    QVERIFY(image.reads <= 11);
}

// A track of 18 sectors holds two granules of nine, and track 17 is left out because the directory
// lies there. From granule 34 on, the track number is therefore one higher than half the granule
// number: granule 67 is the second half of track 33 + 1 = 34, LSN 34 * 18 + 9 = 621.
void TestDiskFormats::granuleLsns_data()
{
    QTest::addColumn<int>("granule");
    QTest::addColumn<int>("lsn");
    QTest::newRow("first") << 0 << 0;
    QTest::newRow("second half of track 0") << 1 << 9;
    QTest::newRow("last before the directory") << 33 << 16 * 18 + 9;
    QTest::newRow("first after the directory") << 34 << 18 * 18;
    QTest::newRow("last") << 67 << 34 * 18 + 9;
}

void TestDiskFormats::granuleLsns()
{
    QFETCH(int, granule);
    QFETCH(int, lsn);
    // QCOMPARE needs the same type on both sides, hence the cast of the int column.
    QCOMPARE(decb::granuleLsn(granule), uint32_t(lsn));
}

void TestDiskFormats::blankDiskBasic()
{
    const QByteArray disk = makeBlankDiskBasic();
    // 35 tracks of 18 sectors of 256 bytes, 630 sectors in all.
    QCOMPARE(disk.size(), 161280);
    // Every byte is 0xFF but the tail of the granule table (track 17, sector 2).
    const qsizetype table = 307 * 256;
    // The granule table begins with one byte for each of the 68 granules, and 0xFF there means
    // free. Only the 188 bytes behind them are zero. The loop stops at the first wrong byte and
    // reports its offset, which says more than a failed comparison of the whole image.
    for (qsizetype i = 0; i < disk.size(); ++i) {
        const uint8_t expected = i >= table + 68 && i < table + 256 ? 0x00 : 0xFF;
        if (uint8_t(disk[i]) != expected)
            QFAIL(
                qPrintable(QStringLiteral("byte %1 is 0x%2").arg(i).arg(uint8_t(disk[i]), 2, 16)));
    }
    MemoryImage image{disk};
    const DiskListing l = list(image);
    QCOMPARE(l.format, DiskFormat::DiskBasic);
    QVERIFY(!l.damaged);
    QVERIFY(l.files.isEmpty());
    QCOMPARE(l.freeGranules, 68);
}

// Lists a root directory with a subdirectory, a fragmented file, a deleted entry and an empty
// file, and checks the volume's name and free space.
void TestDiskFormats::os9Listing()
{
    Os9Disk d("GAMES DISK");
    // A descriptor takes its LSN, the directory flag, the size in bytes and a list of segments,
    // each a first LSN and a sector count. The directory entry then ties a name to that LSN.
    d.descriptor(4, true, 64, {{5, 1}});
    d.dirEntry("CMDS", 4);
    // Fragmented: three runs, one of them before the descriptor.
    d.descriptor(20, false, 1500, {{30, 2}, {10, 3}, {100, 1}});
    // The three runs hold 2 + 3 + 1 = 6 sectors or 1536 bytes, just enough for the 1500 the
    // descriptor claims.
    d.dirEntry("story.txt", 20);
    d.dirEntry("GONE", 21);
    // The root's entries lie in LSN 3, and two slots are taken before the first added name. CMDS
    // is therefore slot 2, story.txt slot 3 and GONE slot 4.
    d.at(3, 4 * os9::kEntryBytes) = 0x00; // deleted
    // A file without segments is valid as long as its size is zero. It must be listed and not be
    // taken for damage.
    d.descriptor(22, false, 0, {});
    d.dirEntry("empty", 22);
    MemoryImage image{d.bytes};
    const DiskListing l = list(image);
    QCOMPARE(l.format, DiskFormat::Os9);
    QVERIFY2(!l.damaged, qPrintable(l.problem));
    QCOMPARE(l.label, QStringLiteral("GAMES DISK"));
    // With one sector to a cluster, free clusters and free sectors are the same number, which
    // keeps the sum for the free bytes simple.
    QCOMPARE(l.clusterSectors, 1);
    QCOMPARE(l.totalSectors, 630);
    QCOMPARE(describe(l),
             QStringList({"CMDS|directory|64|BD", "story.txt|file|1500|B", "empty|file|0|B"}));
    // In use: LSN 0..5, 10..12, 20, 22, 30, 31, 100 (GONE had no descriptor).
    QCOMPARE(l.freeBytes, qint64(630 - 14) * 256);
    QCOMPARE(listingSummary(l), QStringLiteral("OS-9 \u2014 3 files"));
}

void TestDiskFormats::unknownFormat_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("sectors");
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one zero sector") << QByteArray(256, '\0') << 1;
    // These bytes look like a blank Disk BASIC disk, but 100 sectors end long before the table at
    // LSN 307. The fill alone must not decide the format.
    QTest::newRow("100 sectors of 0xFF") << QByteArray(100 * 256, char(0xFF)) << 100;
    // Too short to reach the granule table.
    QTest::newRow("307 sectors") << QByteArray(307 * 256, '\0') << 307;
}

void TestDiskFormats::unknownFormat()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, sectors);
    MemoryImage image{bytes};
    const DiskListing l = list(image);
    QCOMPARE(l.format, DiskFormat::Unknown);
    // The sector count is reported even where no format is recognised.
    QCOMPARE(l.sectors, sectors);
    QVERIFY(l.files.isEmpty());
}

// One fault to a row. Most rows start from a disk with one good file, and the bad entry follows
// it, so the expected names show that the listing keeps what it had read when it met the fault. A
// row that expects no names has its fault ahead of the first file.
void TestDiskFormats::hostileImages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<DiskFormat>("format");
    QTest::addColumn<QStringList>("files"); // what was read before the impossible thing
    const QStringList none;
    const QStringList hello{"HELLO.BAS"};

    // Inside this function decb and os9 name these builders. In front of a double colon they still
    // mean the namespaces, because C++ looks only for namespaces and types there.
    auto decb = [] {
        DecbDisk d;
        d.entry(0, "HELLO", "BAS", 0, false, 0, 10);
        d.chain({0}, 1);
        return d;
    };
    {
        DecbDisk d = decb();
        d.entry(1, "LOOP", "BIN", 2, false, 5, 10);
        // Granule 5 leads to 6 and 6 back to 5, so a reader that only follows the links would not
        // come to an end.
        d.fat(5) = 6;
        d.fat(6) = 5;
        QTest::newRow("decb chain loops") << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "SELF", "BIN", 2, false, 7, 10);
        d.fat(7) = 7;
        QTest::newRow("decb granule points at itself") << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "FAR", "BIN", 2, false, 5, 10);
        // 0x50 is 80, past the last granule 67 and below the values from 0xC0 up that end a chain,
        // so it is neither a link nor an end.
        d.fat(5) = 0x50;
        QTest::newRow("decb chain leaves the table") << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        // Granules run from 0 to 67, so 68 is the first number outside and catches a bound that is
        // off by one.
        d.entry(1, "FAR", "BIN", 2, false, 68, 10);
        QTest::newRow("decb first granule out of range")
            << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "FREE", "BIN", 2, false, 5, 10);
        d.fat(5) = 6; // 6 is free
        QTest::newRow("decb chain reaches a free granule")
            << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        // HELLO already owns granule 0. The second claim is the fault, so TWIN must be missing
        // from the listing.
        d.entry(1, "TWIN", "BIN", 2, false, 0, 10);
        QTest::newRow("decb two files share a granule")
            << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        // The last sector can hold 256 bytes at most. The sample disk uses exactly 256 as a valid
        // value, and this row goes one beyond it.
        d.entry(1, "BIG", "BIN", 2, false, 5, 257);
        d.chain({5}, 1);
        QTest::newRow("decb last sector over 256 bytes")
            << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "TEN", "BIN", 2, false, 5, 10);
        // The low bits of an end mark count the sectors used: 0xC0 + 10 = 0xCA.
        d.fat(5) = 0xCA; // ten sectors in a granule of nine
        QTest::newRow("decb last granule uses 10 sectors")
            << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        // Killed entries up to the end of LSN 309, where the image ends.
        for (int slot = 1; slot < 2 * decb::kEntriesPerSector; ++slot)
            d.at(decb::kFirstDirectoryLsn, slot * decb::kEntryBytes) = 0x00;
        // Sectors 0 to 309 remain. Killed entries do not end a directory, so the reader has to go
        // on to LSN 310, which is not there.
        d.bytes.truncate(310 * 256);
        QTest::newRow("decb directory past the end of the image")
            << d.bytes << DiskFormat::DiskBasic << hello;
    }
    {
        DecbDisk d = decb();
        // Only ten of the table's 256 bytes are left, so the disk cannot be recognised at all and
        // no damage is expected either.
        d.bytes.truncate(307 * 256 + 10); // the granule table itself is short
        QTest::newRow("decb image ends in the granule table")
            << d.bytes << DiskFormat::Unknown << none;
    }

    const QStringList cmds{"CMDS"};
    auto os9 = [] {
        Os9Disk d;
        d.descriptor(4, true, 32, {{5, 1}});
        d.dirEntry("CMDS", 4);
        return d;
    };
    {
        Os9Disk d = os9();
        // The segment would end at 620 + 20 = 640, but the image has 630 sectors. Its start is
        // valid, so testing the first sector alone would miss this.
        d.descriptor(6, false, 512, {{620, 20}});
        d.dirEntry("OUT", 6);
        QTest::newRow("os9 segment beyond the image") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // The end, 0xFFFFFF + 0xFFFF = 0x100FFFE, no longer fits in 24 bits, and as a byte offset
        // not in 32 either. With a size of zero no data is needed, yet the segment still has to be
        // checked.
        d.descriptor(6, false, 0, {{0xFFFFFF, 0xFFFF}});
        d.dirEntry("HUGE", 6);
        QTest::newRow("os9 segment numbers overflow") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // The first run covers LSN 40 to 42 and the second 42 to 43, so one sector is claimed
        // twice by the same file.
        d.descriptor(6, false, 1024, {{40, 3}, {42, 2}});
        d.dirEntry("OVER", 6);
        QTest::newRow("os9 segments overlap") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // LSN 0 holds the volume's own data, such as its name, so no file may claim it.
        d.descriptor(6, false, 256, {{0, 1}});
        d.dirEntry("BOOT", 6);
        QTest::newRow("os9 segment over LSN 0") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // Two sectors hold 512 bytes, far fewer than the 5000 claimed.
        d.descriptor(6, false, 5000, {{40, 2}});
        d.dirEntry("LONG", 6);
        QTest::newRow("os9 file longer than its segments") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        d.dirEntry("NOEND", 6);
        // The last character of an OS-9 name is marked by its high bit. Filling the whole field of
        // slot 3 with plain letters removes that mark, so the reader must stop at the end of the
        // field.
        for (int i = 0; i < os9::kEntryNameBytes; ++i)
            d.at(3, 3 * os9::kEntryBytes + i) = 'A';
        QTest::newRow("os9 name without end mark") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // The same fault in the volume name. No file is expected here, so the listing has to give
        // up before it reaches the root directory.
        for (int i = 0; i < os9::kNameBytes; ++i)
            d.at(0, os9::kVolumeName + i) = 'V';
        QTest::newRow("os9 volume name without end mark") << d.bytes << DiskFormat::Os9 << none;
    }
    {
        Os9Disk d = os9();
        d.dirEntry("FAR", 0xFFFFFF);
        QTest::newRow("os9 descriptor beyond the image") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // The root's descriptor is in LSN 2. CMDS lies in the sector that does exist and must
        // still be listed.
        d.put32(2, os9::kFileSize, 4 * 256); // entries past the one sector the root has
        QTest::newRow("os9 directory past its segments") << d.bytes << DiskFormat::Os9 << cmds;
    }
    {
        Os9Disk d = os9();
        // Replaces the root's descriptor with one that names LSN 3 twice. Read as it stands, it
        // would list the same entries again.
        d.descriptor(2, true, 1024, {{3, 1}, {3, 1}});
        QTest::newRow("os9 root segments overlap") << d.bytes << DiskFormat::Os9 << none;
    }
    {
        Os9Disk d = os9();
        // The directory attribute is the high bit, and 0x3F leaves it clear.
        d.at(2, os9::kAttributes) = 0x3F;
        QTest::newRow("os9 root not a directory") << d.bytes << DiskFormat::Os9 << none;
    }
    {
        // A root directory that claims the whole of a large image, all deleted
        // entries: the listing stops at its read budget.
        Os9Disk d;
        d.bytes.resize(6000 * 256, '\0');
        // The volume's figures have to match the larger image: 750 map bytes give 6000 bits, one
        // for each sector. The added sectors are zero, and a zero first byte marks a deleted
        // entry, so there is no file to find in them.
        d.put24(0, os9::kTotalSectors, 6000);
        d.put16(0, os9::kMapBytes, 750);
        d.descriptor(2, true, 0xFFFFFFFF, {{3, 1}, {6, 5994}});
        QTest::newRow("os9 directory beyond the read budget") << d.bytes << DiskFormat::Os9 << none;
    }
}

void TestDiskFormats::hostileImages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(DiskFormat, format);
    QFETCH(QStringList, files);
    MemoryImage image{bytes};
    const DiskListing l = list(image);
    QCOMPARE(l.format, format);
    QStringList names;
    for (const DiskFile& f : l.files)
        names << f.name;
    // Compared before the damage flag, so a failure shows first which files were kept or wrongly
    // added.
    QCOMPARE(names, files);
    // An unrecognised image has no format whose rules it could break, so damage is required only
    // where a format was found.
    if (format != DiskFormat::Unknown) {
        QVERIFY(l.damaged);
        QVERIFY(!l.problem.isEmpty());
        QVERIFY(listingSummary(l).endsWith(QStringLiteral(", damaged")));
    }
    // One bound serves both formats. It is what makes the looping and oversized images fail the
    // test if a reader loses its limit.
    QVERIFY(image.reads <= os9::kReadBudget + 2 * 11 + 1);
}

void TestDiskFormats::imageShrinksWhileListed()
{
    // Every sector from some read on is gone, as when the file is cut short meanwhile.
    for (int keep = 0; keep < 12; ++keep) {
        MemoryImage decbImage{sampleDecb().bytes};
        Os9Disk os9;
        os9.descriptor(4, true, 32, {{5, 1}});
        os9.dirEntry("CMDS", 4);
        MemoryImage os9Image{os9.bytes};
        for (MemoryImage* image : {&decbImage, &os9Image}) {
            // The number of reads that still succeed. The sector count passed to listDisk stays
            // that of the whole image, so the listing learns of the loss only from a failed read.
            int left = keep;
            const SectorReader inner = image->reader();
            // The counter drops on each call, failed ones included, so a negative value afterwards
            // proves that at least one read was refused. With keep at 2, the third read fails and
            // leaves -1.
            const SectorReader shrinking = [&](uint32_t lsn, uint8_t* out) {
                return left-- > 0 && inner(lsn, out);
            };
            const DiskListing l = listDisk(shrinking, image->sectors());
            // If no read failed, the listing may well be sound. If one did and the format was
            // still recognised, the listing has to say so.
            if (l.format != DiskFormat::Unknown && left < 0)
                QVERIFY(l.damaged);
        }
    }
}

void TestDiskFormats::randomBytes()
{
    // Random images, and sound ones with random bytes spoiled: the readers end, never
    // read past their budget, and say what they saw.
    QRandomGenerator random(2026);
    // The sound images are kept as they are. Each round works on its own copy, which detaches at
    // the first write.
    const QByteArray sound[] = {sampleDecb().bytes, Os9Disk().bytes};
    // The generator has a fixed seed, so a failure comes back with the same images on the next
    // run.
    for (int round = 0; round < 400; ++round) {
        QByteArray bytes;
        // Even rounds take pure noise of 0 to 699 sectors, which is rarely recognised as a disk.
        // Odd rounds spoil a sound disk and so get deeper into the readers.
        if (round % 2 == 0) {
            bytes.resize(qsizetype(random.bounded(700)) * 256);
            for (char& c : bytes)
                c = char(random.bounded(256));
        } else {
            // Takes turns between the two disks: round 1 gives index 0, round 3 index 1, round 5
            // index 0 again.
            bytes = sound[round / 2 % 2];
            for (int k = 0; k < 40; ++k) {
                // Aim at the places the readers look: LSN 0..5 and the directory track.
                const qsizetype lsn = k % 2 ? random.bounded(6) : 306 + random.bounded(11);
                bytes[lsn * 256 + random.bounded(256)] = char(random.bounded(256));
            }
        }
        MemoryImage image{bytes};
        const DiskListing l = list(image);
        QVERIFY(image.reads <= os9::kReadBudget + 2 * 11 + 1);
        // A sector holds eight directory entries of 32 bytes, so more files than that per read
        // would mean that names were made up or listed twice.
        QVERIFY(l.files.size() <= qsizetype(image.reads) * 8);
        for (const DiskFile& f : l.files)
            QVERIFY(f.size >= 0);
        // Every listed file read out, and a path through a directory: a read gives what
        // the listing said, within the image's sectors and the directories' budget.
        QStringList paths{QString(), QStringLiteral("CMDS/dir")};
        for (const DiskFile& f : l.files)
            paths << f.name;
        for (const QString& path : paths) {
            // Starts again from zero for each path, since the bound below is meant for a single
            // file.
            image.reads = 0;
            const FileRead r = readDiskFile(image.reader(), image.sectors(), path);
            QVERIFY(image.reads <= 2 * (os9::kReadBudget + 11) + image.sectors());
            QVERIFY(r.bytes.size() <= bytes.size());
            // A read that reports success must deliver exactly the size of its entry. A failed one
            // may hold any part of the data, but must explain itself.
            if (r.error == FileReadError::None)
                QCOMPARE(qint64(r.bytes.size()), r.entry.size);
            if (r.error != FileReadError::None)
                QVERIFY(!r.problem.isEmpty());
        }
    }
}

// Nothing here needs a window, so the test runs on a plain QCoreApplication without a display.
QTEST_GUILESS_MAIN(TestDiskFormats)
#include "tst_diskformats.moc"
