/*
 * Builds small disk images in memory, asks for files by path and compares the bytes, the error,
 * its message and any directory listing with what was put in. The damaged disks start from a sound
 * one, mostly, and then have a FAT entry, a directory entry or a descriptor overwritten. Disk
 * reads go through one helper that counts them, so the tests also bound the work that a looping or
 * oversized disk can cause. The BASIC listing and text tests need no disk and pass their bytes
 * straight to the converters.
 */
#include "DiskFixtures.h"
#include "drives/formats/BasicText.h"
#include "drives/formats/DiskContents.h"
#include "drives/formats/DiskFileRead.h"

#include <QTest>

using namespace halvex;
using namespace halvex::test;

// Lets the enum be a column of the test tables and be fetched with QFETCH. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(halvex::FileReadError)

namespace {

// Takes the literal's length, so zero bytes inside it are kept. It also makes kPrint + "..."_b a
// concatenation; with a plain literal the char would be added to the pointer.
QByteArray operator""_b(const char* text, size_t n)
{
    return QByteArray(text, qsizetype(n));
}

// Takes ints because a value such as 0x87 in a braced list of char is a narrowing error where char
// is signed. Character literals can be mixed in freely.
QByteArray b(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out += char(v);
    return out;
}

// Token bytes used in the programs below.
constexpr char kPrint = char(0x87);

// The Disk BASIC disk the reads go to: a file of each type and storage, one that crosses
// the directory track, one that fills its last granule exactly, an empty one.
struct DecbSample {
    QByteArray hello = basicProgram({{10, kPrint + " \"HELLO\""_b}, {20, b({0x8A})}});
    QByteArray ascii = "10 PRINT \"HI\"\r20 END\r"_b;
    // Two full granules and 700 bytes, so three granules: 33, 34 and 50 below. Granule 33 ends
    // just before the directory track and 34 starts just after it, so a reader that took granules
    // as one unbroken run of sectors would return directory bytes.
    QByteArray game = patterned(2 * decb::kGranuleBytes + 700, 1);
    QByteArray scores = patterned(300, 2);
    // The last granule has all nine sectors in use and a last sector of 256 bytes, the case where
    // a remainder of 0 could be taken for an empty end.
    QByteArray full = patterned(2 * decb::kGranuleBytes, 3);
    QByteArray noext = patterned(256, 4);
    DecbDisk disk;

    DecbSample()
    {
        disk.file(0, "HELLO", "BAS", 0, false, {0}, hello);
        disk.file(1, "PROG", "BAS", 0, true, {1}, ascii);
        disk.file(2, "GAME", "BIN", 2, false, {33, 34, 50}, game);
        disk.file(3, "SCORES", "DAT", 1, false, {2}, scores);
        // The chain goes from granule 67 back to 3: the order comes from the FAT, not from the
        // granule numbers.
        disk.file(4, "FULL", "BIN", 2, false, {67, 3}, full);
        disk.file(5, "NOEXT", "", 2, false, {4}, noext);
        // Even with no bytes the file holds granule 5, so its chain is walked like any other and
        // must come out as length 0.
        disk.file(6, "EMPTY", "TXT", 3, true, {5}, {});
    }
};

// The OS-9 disk: a fragmented file in the root, CMDS with a file and a subdirectory, and a
// directory LOOP that names itself.
struct Os9Sample {
    QByteArray story = patterned(1500, 5);
    QByteArray dir = patterned(300, 6);
    QByteArray deep = "deep down\r"_b;
    QByteArray atEnd = patterned(10 * 256, 7);
    Os9Disk disk{"SAMPLE"};

    Os9Sample()
    {
        // The descriptor is in sector 4 and the entries in sector 5; the damaged rows below
        // overwrite sector 5 directly, so they depend on these numbers.
        disk.directory(4, 5, {{"dir", 6}, {"SUB", 7}});
        // The order of the dirEntry calls is the order of the root's entries, which the root rows
        // of reads_data expect.
        disk.dirEntry("CMDS", 4);
        disk.file(6, dir, {{40, 2}});
        disk.directory(7, 8, {{"deep", 9}}, 4);
        disk.file(9, deep, {{42, 1}});
        // 1500 bytes need six sectors, 2 + 3 + 1 here. The second segment lies before the first on
        // the disk, so reading by rising sector number would mix up the content.
        disk.file(20, story, {{30, 2}, {10, 3}, {100, 1}});
        disk.dirEntry("story.txt", 20);
        disk.file(21, {}, {});
        disk.dirEntry("empty", 21);
        // The entry LOOP points back to descriptor 22, so a path of any number of LOOP components
        // resolves. That makes it possible to test the depth limit without building 17
        // directories.
        disk.directory(22, 23, {{"LOOP", 22}});
        disk.dirEntry("LOOP", 22);
        // Its last segment ends exactly where the image does.
        disk.file(24, atEnd, {{620, 10}});
        disk.dirEntry("atend", 24);
    }
};

// Keeps the order of the list, so comparing the result checks the order of the entries as well.
QStringList names(const QList<DiskFile>& files)
{
    QStringList out;
    for (const DiskFile& f : files)
        out << f.name;
    return out;
}

// Makes a new MemoryImage for each call, so the count handed back through reads covers this one
// read, including whatever it takes to recognize the format.
FileRead readFile(const QByteArray& bytes, const QString& path, int* reads = nullptr)
{
    MemoryImage image{bytes};
    FileRead r = readDiskFile(image.reader(), image.sectors(), path);
    if (reads)
        *reads = image.reads;
    return r;
}

// The components are in lower case while the disk says LOOP, so each step also relies on names
// matching in any case.
QString loopPath(int depth)
{
    QStringList parts;
    for (int i = 0; i < depth; ++i)
        parts << QStringLiteral("loop");
    return parts.join(u'/');
}

} // namespace

// Files read out of Disk BASIC and OS-9 disks, the readers' bounds on damaged images, and
// BASIC programs and text files shown as text.
class TestDiskFiles : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void damaged_data();
    void damaged();
    void tokenizedListing_data();
    void tokenizedListing();
    void programShape_data();
    void programShape();
    void fileText_data();
    void fileText();
};

void TestDiskFiles::reads_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("path");
    QTest::addColumn<FileReadError>("error");
    QTest::addColumn<QString>("name"); // the entry's name; the problem when not read
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("directory");

    using E = FileReadError;
    const DecbSample d;
    const QByteArray decb = d.disk.bytes;
    const QStringList none;
    QTest::newRow("decb tokenized BASIC")
        << decb << "HELLO.BAS" << E::None << "HELLO.BAS" << d.hello << none;
    QTest::newRow("decb ASCII BASIC")
        << decb << "PROG.BAS" << E::None << "PROG.BAS" << d.ascii << none;
    QTest::newRow("decb machine language across the directory track")
        << decb << "GAME.BIN" << E::None << "GAME.BIN" << d.game << none;
    QTest::newRow("decb data") << decb << "SCORES.DAT" << E::None << "SCORES.DAT" << d.scores
                               << none;
    QTest::newRow("decb fills its last granule exactly")
        << decb << "FULL.BIN" << E::None << "FULL.BIN" << d.full << none;
    QTest::newRow("decb no extension") << decb << "NOEXT" << E::None << "NOEXT" << d.noext << none;
    // An empty extension after the dot is the same as none, and the entry keeps the disk's own
    // spelling, NOEXT.
    QTest::newRow("decb no extension, trailing dot")
        << decb << "noext." << E::None << "NOEXT" << d.noext << none;
    QTest::newRow("decb empty file")
        << decb << "EMPTY.TXT" << E::None << "EMPTY.TXT" << QByteArray() << none;
    QTest::newRow("decb any case") << decb << "game.Bin" << E::None << "GAME.BIN" << d.game << none;
    // A failed lookup quotes the path as it was asked for.
    QTest::newRow("decb missing") << decb << "NONE.BAS" << E::NotFound
                                  << "There is no file NONE.BAS on this disk" << QByteArray()
                                  << none;
    // The extension is part of the name: HELLO does not fall back to HELLO.BAS.
    QTest::newRow("decb name without its extension")
        << decb << "HELLO" << E::NotFound << "There is no file HELLO on this disk" << QByteArray()
        << none;
    // Disk BASIC has no subdirectories, so a path with a slash is simply a name that is not there.
    QTest::newRow("decb path") << decb << "CMDS/dir" << E::NotFound
                               << "There is no file CMDS/dir on this disk" << QByteArray() << none;

    const Os9Sample o;
    const QByteArray os9 = o.disk.bytes;
    QTest::newRow("os9 fragmented file")
        << os9 << "story.txt" << E::None << "story.txt" << o.story << none;
    QTest::newRow("os9 file in a subdirectory")
        << os9 << "CMDS/dir" << E::None << "dir" << o.dir << none;
    QTest::newRow("os9 any case, leading slash")
        << os9 << "/cmds/DIR" << E::None << "dir" << o.dir << none;
    QTest::newRow("os9 two levels down")
        << os9 << "CMDS/SUB/deep" << E::None << "deep" << o.deep << none;
    QTest::newRow("os9 empty file") << os9 << "empty" << E::None << "empty" << QByteArray() << none;
    // 620 + 10 = 630 is exactly the image's sector count and must be accepted. The damaged rows
    // have the same segment one sector longer.
    QTest::newRow("os9 segment ends at the image's end")
        << os9 << "atend" << E::None << "atend" << o.atEnd << none;
    // A directory is an error for the read but still brings its entries, so the caller can show
    // them without a second call.
    QTest::newRow("os9 subdirectory") << os9 << "CMDS" << E::NotAFile << "CMDS is a directory"
                                      << QByteArray() << QStringList{"dir", "SUB"};
    QTest::newRow("os9 root") << os9 << "" << E::NotAFile << "/ is a directory" << QByteArray()
                              << QStringList{"CMDS", "story.txt", "empty", "LOOP", "atend"};
    QTest::newRow("os9 root as /")
        << os9 << "/" << E::NotAFile << "/ is a directory" << QByteArray()
        << QStringList{"CMDS", "story.txt", "empty", "LOOP", "atend"};
    // Here the message names the component that stopped the walk; when a component is missing, as
    // in the next row, it quotes the whole path.
    QTest::newRow("os9 path through a file")
        << os9 << "CMDS/dir/x" << E::NotFound << "dir is a file, not a directory" << QByteArray()
        << none;
    QTest::newRow("os9 missing component")
        << os9 << "CMDS/nothing/x" << E::NotFound << "There is no file CMDS/nothing/x on this disk"
        << QByteArray() << none;
    QTest::newRow("os9 16 directories deep")
        << os9 << loopPath(16) << E::NotAFile << loopPath(16) + " is a directory" << QByteArray()
        << QStringList{"LOOP"};
    // The 17th step would resolve like the others, so nothing but the depth limit refuses it. The
    // row before shows that 16 is still allowed.
    QTest::newRow("os9 17 directories deep")
        << os9 << loopPath(17) << E::NotFound
        << "The path " + loopPath(17) + " is deeper than 16 directories" << QByteArray() << none;

    QTest::newRow("unknown format")
        << QByteArray(100 * 256, char(0xFF)) << "HELLO.BAS" << E::UnknownFormat
        << "The disk's format is unknown, so its files cannot be read" << QByteArray() << none;
}

void TestDiskFiles::reads()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, path);
    QFETCH(FileReadError, error);
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, directory);
    int reads = 0;
    const FileRead r = readFile(image, path, &reads);
    QCOMPARE(r.error, error);
    if (error == FileReadError::None) {
        QVERIFY(r.problem.isEmpty());
        QCOMPARE(r.entry.name, name);
        QCOMPARE(r.entry.size, qint64(bytes.size()));
    } else {
        QCOMPARE(r.problem, name);
    }
    // The sizes are compared first because a mismatch prints both numbers, while the QVERIFY on
    // the content only says that it failed.
    QCOMPARE(r.bytes.size(), bytes.size());
    QVERIFY(r.bytes == bytes);
    QCOMPARE(names(r.directory), directory);
    QVERIFY(r.entry.directory == (error == FileReadError::NotAFile));
    // The listing that tells the format, the directories on the way, the file itself.
    QVERIFY(reads <= 2 * (os9::kReadBudget + 11) + image.size() / 256);
}

void TestDiskFiles::damaged_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("path");
    QTest::addColumn<FileReadError>("error");
    QTest::addColumn<QString>("problem"); // of the read, and of the listing when it is damaged
    QTest::addColumn<bool>("listingDamaged");

    using E = FileReadError;
    // Each row starts from a fresh disk with one sound file, HELLO.BAS, which shows whether damage
    // elsewhere spoils a good file.
    auto decb = [] {
        DecbDisk d;
        d.file(0, "HELLO", "BAS", 0, false, {0}, patterned(10, 0));
        return d;
    };
    {
        DecbDisk d = decb();
        // Writes just the directory entry, with no chain behind it. Granules run from 0 to 67, so
        // 68 is the first impossible start.
        d.entry(1, "FAR", "BIN", 2, false, 68, 10);
        const QString why = "FAR.BIN points to granule 68, beyond the last one";
        QTest::newRow("decb first granule 68") << d.bytes << "FAR.BIN" << E::Damaged << why << true;
        // The listing reports the damage, yet a file whose own chain is sound is still read.
        QTest::newRow("decb file before granule 68")
            << d.bytes << "HELLO.BAS" << E::None << why << true;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "FAR", "BIN", 2, false, 5, 10);
        // Now the start is valid and the bad number is in the FAT, so the message gives the entry,
        // 68 = 0x44, and the granule that holds it.
        d.fat(5) = 68;
        QTest::newRow("decb chain reaches granule 68")
            << d.bytes << "FAR.BIN" << E::Damaged
            << "the chain of FAR.BIN reaches an impossible entry (0x44) at granule 5" << true;
    }
    {
        DecbDisk d = decb();
        // 3000 bytes take granule 66 and 696 bytes of 67: the upper limit itself is accepted.
        d.file(1, "LAST", "BIN", 2, false, {66, 67}, patterned(3000, 1));
        QTest::newRow("decb granule 67 is the last one")
            << d.bytes << "LAST.BIN" << E::None << "" << false;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "LOOP", "BIN", 2, false, 5, 10);
        // The walk goes 5, 6, 5 and stops at the first granule met twice, which is the one the
        // message names.
        d.fat(5) = 6;
        d.fat(6) = 5;
        QTest::newRow("decb chain loops")
            << d.bytes << "LOOP.BIN" << E::Damaged
            << "granule 5 of LOOP.BIN belongs to another chain or loops" << true;
    }
    {
        DecbDisk d = decb();
        d.file(1, "FIRST", "BIN", 2, false, {5, 6}, patterned(3000, 1));
        d.entry(2, "SECOND", "BIN", 2, false, 7, 10);
        d.fat(7) = 6; // runs into FIRST's chain
        const QString why = "granule 6 of SECOND.BIN belongs to another chain or loops";
        QTest::newRow("decb chains cross: the later")
            << d.bytes << "SECOND.BIN" << E::Damaged << why << true;
        // FIRST.BIN has a whole chain, but granule 6 is claimed twice and the read is refused for
        // both owners. A file that shares no granule, HELLO.BAS in the next row, is not affected.
        QTest::newRow("decb chains cross: the earlier")
            << d.bytes << "FIRST.BIN" << E::Damaged << why << true;
        QTest::newRow("decb chains cross: another file")
            << d.bytes << "HELLO.BAS" << E::None << why << true;
        // On a damaged disk a name that is not found gives Damaged with the listing's problem, not
        // NotFound.
        QTest::newRow("decb chains cross: a file not reached")
            << d.bytes << "NONE.BIN" << E::Damaged << why << true;
    }
    {
        DecbDisk d = decb();
        d.entry(1, "FREE", "BIN", 2, false, 5, 10);
        d.fat(5) = 6; // 6 is free
        QTest::newRow("decb chain reaches a free granule")
            << d.bytes << "FREE.BIN" << E::Damaged
            << "the chain of FREE.BIN reaches an impossible entry (0xff) at granule 6" << true;
    }
    {
        DecbDisk d = decb();
        // A sector holds 256 bytes, so 257 is the first impossible count. The chain below is
        // sound, one granule with one sector in use, which leaves the count as the sole fault.
        d.entry(1, "BIG", "BIN", 2, false, 5, 257);
        d.chain({5}, 1);
        QTest::newRow("decb last sector over 256 bytes")
            << d.bytes << "BIG.BIN" << E::Damaged << "BIG.BIN says its last sector holds 257 bytes"
            << true;
    }
    {
        // The directory is whole; granule 60's sectors are not.
        DecbDisk d = decb();
        d.file(1, "CUT", "BIN", 2, false, {60}, patterned(600, 2));
        // Sectors count from 0, so the + 1 keeps the first sector of granule 60. The file's 600
        // bytes need three, and the reader must not return the part that is there.
        d.bytes.truncate(qsizetype(decb::granuleLsn(60) + 1) * 256);
        QTest::newRow("decb granule past the image's end")
            << d.bytes << "CUT.BIN" << E::Damaged
            << "granule 60 of CUT.BIN lies beyond the end of the image" << false;
    }

    auto os9 = [] {
        Os9Sample o;
        return o.disk;
    };
    {
        Os9Disk d = os9();
        d.descriptor(30, false, 11 * 256, {{620, 11}}); // one sector past LSN 629
        d.dirEntry("OUT", 30);
        QTest::newRow("os9 segment one sector past the image")
            << d.bytes << "OUT" << E::Damaged << "OUT: a segment lies beyond the end of the image"
            << true;
    }
    {
        Os9Disk d = os9();
        // Two sectors give 512 bytes for a size of 600. The segment itself lies inside the image,
        // so it is the size that has to be checked against the segments.
        d.descriptor(30, false, 600, {{500, 2}});
        d.dirEntry("LONG", 30);
        QTest::newRow("os9 file longer than its segments")
            << d.bytes << "LONG" << E::Damaged << "LONG is longer than its segments" << true;
    }
    {
        Os9Disk d = os9();
        // Entries 0 and 1 of an OS-9 directory are the parent and the directory itself, so dir is
        // entry 2 and SUB is entry 3. The listing is still expected undamaged: the fault shows
        // when a path goes through CMDS.
        d.put24(5, 2 * os9::kEntryBytes + os9::kEntryDescriptor, 0xFFFFFF); // CMDS/dir
        QTest::newRow("os9 descriptor in a subdirectory beyond the image")
            << d.bytes << "CMDS/dir" << E::Damaged << "the descriptor of dir lies outside the image"
            << false;
    }
    {
        Os9Disk d = os9();
        // OS-9 ends a name by setting the high bit of its last character. With 'A' in every byte
        // of the field no such character exists, and a reader has to stop at the field's end.
        for (int i = 0; i < os9::kEntryNameBytes; ++i)
            d.at(5, 3 * os9::kEntryBytes + i) = 'A'; // CMDS/SUB's name has no end mark
        const QString why = "a name in the directory CMDS has no end mark";
        QTest::newRow("os9 damaged subdirectory, entry after the damage")
            << d.bytes << "CMDS/SUB/deep" << E::Damaged << why << false;
        // dir comes before the broken entry, so it is found and read despite the damage behind it.
        QTest::newRow("os9 damaged subdirectory, entry before the damage")
            << d.bytes << "CMDS/dir" << E::None << why << false;
    }
    {
        // A root directory that claims the whole of a large image, all deleted entries:
        // the walk stops at its read budget.
        Os9Disk d;
        d.bytes.resize(6000 * 256, '\0');
        // The sector count and the map size, 6000 / 8 = 750 bytes, agree with the image, so the
        // disk is recognized as OS-9 and the walk of the root begins.
        d.put24(0, os9::kTotalSectors, 6000);
        d.put16(0, os9::kMapBytes, 750);
        // The second segment ends at 6 + 5994 = 6000, exactly at the image's end. No check of the
        // segments' place can refuse it, which leaves the budget to stop the walk.
        d.descriptor(2, true, 0xFFFFFFFF, {{3, 1}, {6, 5994}});
        QTest::newRow("os9 directory beyond the read budget")
            << d.bytes << "x" << E::Damaged << "the directory is too large to list" << true;
    }
}

void TestDiskFiles::damaged()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, path);
    QFETCH(FileReadError, error);
    QFETCH(QString, problem);
    QFETCH(bool, listingDamaged);
    MemoryImage image1{image};
    const DiskListing l = listDisk(image1.reader(), image1.sectors());
    QCOMPARE(l.damaged, listingDamaged);
    // In the rows where the listing is whole, the problem column speaks of the read alone.
    if (listingDamaged)
        QCOMPARE(l.problem, problem);
    int reads = 0;
    const FileRead r = readFile(image, path, &reads);
    QCOMPARE(r.error, error);
    if (error == FileReadError::None) {
        QVERIFY(!r.bytes.isEmpty());
        QCOMPARE(qint64(r.bytes.size()), r.entry.size);
    } else {
        QCOMPARE(r.problem, problem);
        // A failed read hands back no partial content.
        QVERIFY(r.bytes.isEmpty());
    }
    QVERIFY(reads <= 2 * (os9::kReadBudget + 11) + image.size() / 256);
}

void TestDiskFiles::tokenizedListing_data()
{
    QTest::addColumn<QByteArray>("line"); // the bytes of line 10
    QTest::addColumn<QString>("text");    // as LIST shows it

    QTest::newRow("PRINT and a string") << kPrint + " \"HELLO\""_b
                                        << "PRINT \"HELLO\"";
    // The ':' stored before the ELSE token 0x84 is dropped, but the space before it stays, which
    // gives "20 ELSE 30".
    QTest::newRow("IF THEN ELSE: the ':' before ELSE is hidden")
        << b({0x85, ' ', 'A', 0xB3, '1', ' ', 0xA7, ' ', '2', '0', ' ', ':', 0x84, ' ', '3', '0'})
        << "IF A=1 THEN 20 ELSE 30";
    QTest::newRow("a ':' before anything else stays")
        << b({'A', 0xB3, '1', ':', 0x87, 'A'}) << "A=1:PRINTA";
    // The ':' before 0x83 is dropped. Inside the remark 0x87 is no longer PRINT, and the ':'
    // before 0x84 is kept, since ELSE has no meaning there.
    QTest::newRow("apostrophe remark: its ':' hidden, no tokens after it")
        << b({'X', 0xB3, '1', ':', 0x83, ' ', 'S', 'E', 'E', ' ', 0x87, ':', 0x84})
        << "X=1' SEE [87]:[84]";
    QTest::newRow("REM: no tokens after it")
        << b({0x82, ' ', 'A', 0xB3, 0x87, '"'}) << "REM A[B3][87]\"";
    // Within the quotes 0xFF and 0x8B are two separate bytes, not CHR$. After the closing quote
    // tokens count again: 0xB3 becomes '='.
    QTest::newRow("a string holding token bytes")
        << b({0x87, '"', 'A', 0x87, 0xFF, 0x8B, 'B', '"', 0xB3}) << "PRINT\"A[87][FF][8B]B\"=";
    QTest::newRow("an unclosed string runs to the end")
        << b({0x87, '"', 0x84, ':', 0x83}) << "PRINT\"[84]:[83]";
    // 0xFF makes the next byte an index into the function table: 0xFF 0x8B is CHR$ and 0xFF 0x90
    // is MID$.
    QTest::newRow("functions after 0xFF")
        << b({'A',  '$',  0xB3, 0xFF, 0x8B, '(', '6', '5', ')', 0xAB,
              0xFF, 0x90, '(',  'B',  '$',  ',', '2', ',', '1', ')'})
        << "A$=CHR$(65)+MID$(B$,2,1)";
    // The ':' inside the quotes does not end the DATA items; the one after the closing quote does,
    // so the last 0x87 is PRINT again.
    QTest::newRow("DATA items stay literal up to a ':'")
        << b({0x86, ' ', '1', ',', 0x87, ',', '"', ':', 0x87, '"', ':', 0x87})
        << "DATA 1,[87],\":[87]\":PRINT";
    // This row and the next meet at the table seams, such as 0xB4 '<' and 0xB5 DEL, or 0xFF 0x93
    // MEM and 0xFF 0x94 ATN. An index off by one would show a neighbour's word or a hex code.
    QTest::newRow("last of each table")
        << b({0xB4, 0xCD, 0xE1, 0xE2, 0xF8, 0xFF, 0x93, 0xFF, 0xA1, 0xFF, 0xA7, 0xFF, 0xAC})
        << "<USINGDOSWIDTHATTRMEMSTRING$ASERLIN";
    QTest::newRow("first of each table")
        << b({0x80, 0xB5, 0xCE, 0xFF, 0x80, 0xFF, 0x94, 0xFF, 0xA2, 0xFF, 0xA8})
        << "FORDELDIRSGNATNCVNLPEEK";
    QTest::newRow("unknown tokens shown, never dropped")
        << b({0xF9, 'A', 0xFE, 0xFF, 0xAD, 'B', 0xFF, 'C', 0xFF}) << "[F9]A[FE][FF][AD]B[FF]C[FF]";
    QTest::newRow("control bytes") << b({0x87, 0x01, 0x7F, '\t'}) << "PRINT[01][7F][09]";
    QTest::newRow("empty line") << QByteArray() << "";
}

void TestDiskFiles::tokenizedListing()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, text);
    const QByteArray program = basicProgram({{10, line}});
    QVERIFY(isTokenizedBasic(program));
    QCOMPARE(listTokenizedBasic(program), QStringLiteral("10 ") + text + u'\n');
}

void TestDiskFiles::programShape_data()
{
    // A null listing means that the row checks only whether the bytes are recognized; an empty one
    // is compared.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("tokenized");
    QTest::addColumn<QString>("listing");

    const QByteArray program = basicProgram(
        {{10, b({0x9E})}, {20, kPrint + " \"HI\""_b}, {65535, b({0x81, 0xA5, '2', '0'})}});
    const QString whole = "10 CLS\n20 PRINT \"HI\"\n65535 GOTO20\n";
    const QString early = "[the program ends early]\n";
    QTest::newRow("whole program") << program << true << whole;
    QTest::newRow("empty program") << b({0xFF, 0, 2, 0, 0}) << true << "";
    QTest::newRow("bytes after the program") << program + "junk"_b << true << whole;
    QTest::newRow("no zero link at the end")
        << program.left(program.size() - 2) << false << whole + early;
    // The six bytes cut are the zero link, the line's end, "20" and the token 0xA5. What is left
    // of the line, GO, is listed before the notice.
    QTest::newRow("cut inside a line") << program.left(program.size() - 6) << false
                                       << "10 CLS\n20 PRINT \"HI\"\n65535 GO\n" + early;
    QTest::newRow("cut inside a line number")
        << program.left(program.size() - 8) << false << "10 CLS\n20 PRINT \"HI\"\n" + early;
    {
        QByteArray shorter = program;
        // 31 bytes less the header and the link give 26, which fits the low byte, and the high
        // byte is already 0. The lister stops at the stated length even though the link follows
        // it.
        shorter[2] = char(program.size() - 3 - 2); // the length leaves out the zero link
        QTest::newRow("length shorter than the lines") << shorter << true << whole + early;
    }
    {
        QByteArray zeroLength = program;
        zeroLength[1] = zeroLength[2] = 0;
        QTest::newRow("zero length") << zeroLength << false << early;
    }
    QTest::newRow("ASCII program") << "10 PRINT\r"_b << false << QString();
    QTest::newRow("machine language")
        << b({0, 0, 5, 0x0E, 0, 0x39, 0, 0, 0, 0, 0}) << false << QString();
    // The length 6 matches the bytes that follow, so the header looks right; the missing zero
    // after the line is what gives it away.
    QTest::newRow("0xFF and a length but no line end")
        << b({0xFF, 0, 6, 0x26, 0x08, 0, 10, 0x87, 'A'}) << false << QString();
    QTest::newRow("just the header") << b({0xFF, 0, 0}) << false << QString();
}

void TestDiskFiles::programShape()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, tokenized);
    QFETCH(QString, listing);
    QCOMPARE(isTokenizedBasic(bytes), tokenized);
    // isNull, not isEmpty: the empty program lists as an empty string and has to be compared.
    if (!listing.isNull())
        QCOMPARE(listTokenizedBasic(bytes), listing);
}

void TestDiskFiles::fileText_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("ascii");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    const QByteArray program = basicProgram({{10, kPrint + "\"A\""_b}});
    QTest::newRow("tokenized program listed")
        << "BASIC program" << false << program << "10 PRINT\"A\"\n";
    // The type says nothing of BASIC here, so the content decides.
    QTest::newRow("OS-9 file holding a program") << "file" << false << program << "10 PRINT\"A\"\n";
    // The same bytes are not listed when the type says machine language. They go through the plain
    // text rules instead: 0x26 is '&' and 0x0A becomes a line end.
    QTest::newRow("program bytes in a machine language file")
        << "machine language" << false << program << "\u00FF[00][0B]&\n[00]\n[87]\"A\"[00][00][00]";
    // The ASCII flag rules out a listing even though the bytes begin like a tokenized program.
    QTest::newRow("program bytes marked ASCII")
        << "BASIC program" << true << b({0xFF, 0, 7, 0x26, 0x08, 0, 10, 'A', 0, 0, 0})
        << "\u00FF[00][07]&[08][00]\nA[00][00][00]";
    QTest::newRow("CoCo line ends") << "BASIC program" << true << "10 PRINT\r20 END\r"_b
                                    << "10 PRINT\n20 END\n";
    QTest::newRow("CR LF and LF") << "text" << true << "A\r\nB\nC\r\rD"_b
                                  << "A\nB\nC\n\nD";
    // 0x80 to 0x9F are control codes in Latin-1 and are shown in hex like those below 0x20; from
    // 0xA0 on a byte is its own character.
    QTest::newRow("tab kept, control bytes shown")
        << "BASIC data" << true << b({'A', '\t', 0x00, 0x1A, 0x7F, 0x80, 0x9F})
        << "A\t[00][1A][7F][80][9F]";
    QTest::newRow("Latin-1 above 0x9F")
        << "text" << true << b({0xA0, 0xE9, 0xFF}) << "\u00A0\u00E9\u00FF";
}

void TestDiskFiles::fileText()
{
    QFETCH(QString, type);
    QFETCH(bool, ascii);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    DiskFile entry;
    entry.type = type;
    entry.ascii = ascii;
    // Qualified because this slot hides the free function. The entry has just its type and ASCII
    // flag set, the two fields the table varies.
    QCOMPARE(halvex::fileText(entry, bytes), text);
}

QTEST_GUILESS_MAIN(TestDiskFiles)
#include "tst_diskfiles.moc"
