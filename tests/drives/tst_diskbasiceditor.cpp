/*
 * Edits Disk BASIC images in memory through DiskBasicEditor and judges the raw sectors that come
 * out. A test gets its editor from openDisk(), changes the disk with add, remove and rename, and
 * takes the bytes from sectors(). Three views then have to agree: the editor's own check(), the
 * listing that list() gets from listDisk, and readBack(), which walks the directory and granule
 * table with arithmetic of its own. For refusals the bytes before and after are compared. The
 * random test adds a model in plain Qt containers that predicts the result of each step.
 */
#include "DiskFixtures.h"
#include "drives/formats/DiskBasicEditor.h"
#include "drives/formats/DiskContents.h"

#include <QMap>
#include <QRandomGenerator>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

// Lets the expected kind of result be a column of the data tables.
Q_DECLARE_METATYPE(halvex::EditResult::Kind)

namespace {

// The reader points back into image, which therefore has to live until listDisk returns.
DiskListing list(const QByteArray& bytes)
{
    MemoryImage image{bytes};
    return listDisk(image.reader(), image.sectors());
}

// Ends the whole run on a refusal: the QtTest checks return without a value, so they cannot be
// used in a function that returns an editor. Tests of refused disks call DiskBasicEditor::open
// themselves.
DiskBasicEditor openDisk(const QByteArray& bytes)
{
    std::optional<DiskBasicEditor> editor;
    const EditResult r = DiskBasicEditor::open(bytes, &editor);
    if (!r.ok())
        qFatal("open: %s", qPrintable(r.text));
    return *editor;
}

// A file's bytes as the CoCo reads them: the chain from the directory entry, cut by the last
// granule's sector count and the entry's last-sector byte count. Written apart from the
// editor so the two cannot share a mistake.
struct ReadBack {
    // Stays false, with the other fields at their defaults, when no live entry has the name.
    bool found = false;
    QByteArray bytes;
    // In the order of the chain, so the tests can check the order of allocation too.
    QList<int> granules;
    int type = -1;
    bool ascii = false;
};

// The name must match the stored one exactly, so callers pass it in upper case even where the
// editor was given lower case.
ReadBack readBack(const QByteArray& disk, const QString& name)
{
    ReadBack out;
    // Unsigned, because a plain char may be signed and 0xFF would then compare as -1.
    auto byte = [&disk](qint64 at) { return uint8_t(disk[qsizetype(at)]); };
    // 72 entries of 32 bytes fill the nine directory sectors, eight to a sector.
    for (int slot = 0; slot < 72; ++slot) {
        // The directory starts at sector 308. Slot 8, for example, lies 256 bytes on, at the start
        // of sector 309.
        const qint64 e = 308 * 256 + slot * 32;
        // 0xFF in the first byte marks the end of the directory: whatever lies past it does not
        // exist for the reader. A 0 marks a killed entry, which is only skipped.
        if (byte(e) == 0xFF)
            break;
        if (byte(e) == 0)
            continue;
        QString stored = QString::fromLatin1(disk.mid(qsizetype(e), 8)).trimmed();
        const QString ext = QString::fromLatin1(disk.mid(qsizetype(e) + 8, 3)).trimmed();
        if (!ext.isEmpty())
            stored += u'.' + ext;
        if (stored != name)
            continue;
        out.found = true;
        out.type = byte(e + 11);
        out.ascii = byte(e + 12) == 0xFF;
        // High byte first: 0x01 0x00 is 256, a full last sector.
        const int lastBytes = byte(e + 14) << 8 | byte(e + 15);
        int g = byte(e + 13);
        // Both bounds are needed: the step count ends a chain that loops, and g < 68 ends one that
        // points outside the table. Either way the text below the loop comes back as the bytes,
        // which matches no expected content.
        for (int steps = 0; steps < 68 && g < 68; ++steps) {
            out.granules << g;
            // Two granules to a track, with the directory's track 17 left out: granule 33 is on
            // track 16, granule 34 on track 18.
            const int track = g / 2 + (g >= 34 ? 1 : 0);
            // An odd granule is the second half of its track, nine sectors in: granule 33 starts
            // at sector 16 * 18 + 9 = 297.
            const qint64 first = (qint64(track) * 18 + (g % 2) * 9) * 256;
            const uint8_t next = byte(307 * 256 + g);
            // Values from 0xC0 up end the chain and hold the number of sectors used in this
            // granule; smaller ones are the next granule.
            if (next >= 0xC0) {
                const int sectors = next - 0xC0;
                // An empty file has 0 sectors, for which the length below would be negative. With
                // 2 sectors and 1 byte in the last it is 256 + 1 = 257.
                if (sectors > 0)
                    out.bytes += disk.mid(qsizetype(first), (sectors - 1) * 256 + lastBytes);
                return out;
            }
            // A granule with a successor is full: nine sectors, 2,304 bytes.
            out.bytes += disk.mid(qsizetype(first), 9 * 256);
            g = next;
        }
        out.bytes = "<chain does not end>";
        return out;
    }
    return out;
}

// The i / 256 term is what tells sectors apart: 7 * 256 is a multiple of 256, so without it each
// sector would repeat the one before. The seed does the same for files.
QByteArray pattern(qint64 size, int seed)
{
    QByteArray out(qsizetype(size), '\0');
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = char((i * 7 + seed * 13 + i / 256) & 0xFF);
    return out;
}

// A blank disk with one-granule files FILE0 ... until only free granules are left free.
QByteArray diskWithFree(int free)
{
    // The space is taken by a single file, BIG.BIN, which the refusal rows also use as the one to
    // replace. With free at 2 it has 66 granules, 152,064 bytes; with 68 the disk stays blank.
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    if (free < 68 &&
        !e.add(QStringLiteral("BIG.BIN"), pattern((68 - free) * 2304, 1), DecbKind{2, false}, false)
             .ok())
        qFatal("diskWithFree");
    return e.sectors();
}

} // namespace

// Writing files into Disk BASIC disks held in memory: names, kinds, allocation, the
// directory and the granule table, refusals that change nothing, and random edits.
class TestDiskBasicEditor : public QObject {
    Q_OBJECT
private slots:
    void names_data();
    void names();
    void defaultKinds_data();
    void defaultKinds();
    void sizes_data();
    void sizes();
    void allocationOrder();
    void refusals_data();
    void refusals();
    void replaceUsesOldGranules();
    void removeAndReuse();
    void renames();
    void openRefuses_data();
    void openRefuses();
    void largerDisks();
    void randomEdits_data();
    void randomEdits();
};

void TestDiskBasicEditor::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("normalized"); // empty: refused
    QTest::addColumn<QString>("reason");     // part of the refusal
    // The first rows are accepted names, with the form in which they are stored.
    QTest::newRow("upper-cased") << "hello.bas"
                                 << "HELLO.BAS"
                                 << "";
    QTest::newRow("no extension") << "game"
                                  << "GAME"
                                  << "";
    // A dot with nothing after it is the same as no extension.
    QTest::newRow("trailing dot") << "GAME."
                                  << "GAME"
                                  << "";
    QTest::newRow("8.3") << "ABCDEFGH.XYZ"
                         << "ABCDEFGH.XYZ"
                         << "";
    QTest::newRow("1.1") << "A.B"
                         << "A.B"
                         << "";
    QTest::newRow("digits and signs") << "GAME-2!.$$$"
                                      << "GAME-2!.$$$"
                                      << "";
    // One character over the limit of eight, and in the next row one over the limit of three; the
    // text names the length found.
    QTest::newRow("9 name chars") << "ABCDEFGHI.BAS"
                                  << ""
                                  << "9 characters long";
    QTest::newRow("4 ext chars") << "HELLO.BASI"
                                 << ""
                                 << "extension BASI is 4";
    QTest::newRow("empty") << ""
                           << ""
                           << "empty";
    QTest::newRow("only an extension") << ".BAS"
                                       << ""
                                       << "no name before";
    QTest::newRow("two dots") << "A.B.C"
                              << ""
                              << "more than one '.'";
    QTest::newRow("colon") << "HELLO:1"
                           << ""
                           << "drive number";
    QTest::newRow("slash") << "HELLO/BAS"
                           << ""
                           << "separator";
    QTest::newRow("space") << "MY FILE"
                           << ""
                           << "a space";
    QTest::newRow("quote") << "A\"B"
                           << ""
                           << "ends a name";
    // The literal is split because a hex escape takes in all hex digits that follow: "\x01B" would
    // be the single character 0x1B.
    QTest::newRow("control") << "A\x01"
                                "B"
                             << ""
                             << "control character (0x01)";
    QTest::newRow("not ascii") << QString::fromUtf8("CAF\u00c9") << ""
                               << "not ASCII";
}

void TestDiskBasicEditor::names()
{
    QFETCH(QString, name);
    QFETCH(QString, normalized);
    QFETCH(QString, reason);
    QString out;
    // An empty text means the name is accepted, and then out holds its stored form.
    const QString refusal = checkDecbName(name, &out);
    if (normalized.isEmpty()) {
        QVERIFY2(refusal.contains(reason), qPrintable(refusal));
    } else {
        QCOMPARE(refusal, QString());
        QCOMPARE(out, normalized);
    }
    // add() and rename() refuse by the same rules, and change nothing when they do.
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    // The single byte "x" identifies the file after its rename.
    QVERIFY(e.add(QStringLiteral("OLD.BIN"), "x", DecbKind{2, false}, false).ok());
    const QByteArray before = e.sectors();
    // A rename goes through the same name check as add, so one table of names serves for both.
    const EditResult r = e.rename(QStringLiteral("OLD.BIN"), name);
    QCOMPARE(r.ok(), !normalized.isEmpty());
    if (!r.ok()) {
        QCOMPARE(r.kind, EditResult::BadName);
        QCOMPARE(e.sectors(), before);
        QCOMPARE(e.add(name, "y", DecbKind{}, false).kind, EditResult::BadName);
        QCOMPARE(e.sectors(), before);
    } else {
        // An accepted name is looked up in its normalized form, which shows that the editor stored
        // that and not the name as typed.
        QCOMPARE(readBack(e.sectors(), normalized).bytes, QByteArray("x"));
    }
}

void TestDiskBasicEditor::defaultKinds_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("ascii");
    // The length is 0x0006 and six bytes follow the three of the header. The explicit 9 is needed
    // because the literal contains zeros, which would end a C string.
    const QByteArray tokenized("\xFF\x00\x06\x26\x0A\x00\x0A\x87\x00", 9);
    QTest::newRow(".BAS tokenized") << "HELLO.BAS" << tokenized << 0 << false;
    QTest::newRow(".bas text") << "hello.bas" << QByteArray("10 PRINT\r") << 0 << true;
    // The header claims seven bytes and only three follow, so this is not taken for a tokenized
    // program, and the file counts as ASCII.
    QTest::newRow(".BAS length past the end")
        << "X.BAS" << QByteArray("\xFF\x00\x07\x26\x0A\x00", 6) << 0 << true;
    // For the known extensions .BIN, .TXT and .DAT the name decides, not the content: plain text
    // is still machine language here, and the two control bytes of the .DAT row are still ASCII
    // data.
    QTest::newRow(".BIN") << "GAME.BIN" << QByteArray("hello") << 2 << false;
    QTest::newRow(".TXT") << "A.TXT" << QByteArray("x\r") << 1 << true;
    QTest::newRow(".DAT") << "A.DAT" << QByteArray("\x01\x02", 2) << 1 << true;
    // Without a known extension the bytes decide; tab, carriage return and line feed pass as text.
    QTest::newRow("other, text") << "README" << QByteArray("two\tlines\r\n") << 1 << true;
    QTest::newRow("other, binary") << "CODE.XYZ" << QByteArray("\x86\x00", 2) << 2 << false;
}

void TestDiskBasicEditor::defaultKinds()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(int, type);
    QFETCH(bool, ascii);
    const DecbKind k = defaultKind(name, bytes);
    QCOMPARE(int(k.type), type);
    QCOMPARE(k.ascii, ascii);
}

void TestDiskBasicEditor::sizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("granules");
    QTest::addColumn<int>("lastSectors"); // the last granule's table value minus 0xC0
    QTest::addColumn<int>("lastBytes");
    // An empty file still owns one granule, marked 0xC0 with no sectors used.
    QTest::newRow("empty") << 0 << 1 << 0 << 0;
    QTest::newRow("1 byte") << 1 << 1 << 1 << 1;
    // A full last sector is counted as 256 bytes, not as 0 bytes of one sector more.
    QTest::newRow("one full sector") << 256 << 1 << 1 << 256;
    QTest::newRow("a byte into the second sector") << 257 << 1 << 2 << 1;
    QTest::newRow("fills the granule exactly") << 2304 << 1 << 9 << 256;
    // 2,305 bytes: the first granule is full, and the second uses one sector with one byte.
    QTest::newRow("a byte into the second granule") << 2305 << 2 << 1 << 1;
    QTest::newRow("fills the last granule exactly") << 3 * 2304 << 3 << 9 << 256;
    // 68 * 2,304 = 156,672 bytes, the largest file that fits.
    QTest::newRow("the whole disk") << 68 * 2304 << 68 << 9 << 256;
}

void TestDiskBasicEditor::sizes()
{
    QFETCH(int, size);
    QFETCH(int, granules);
    QFETCH(int, lastSectors);
    QFETCH(int, lastBytes);
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    const QByteArray bytes = pattern(size, 3);
    const EditResult r = e.add(QStringLiteral("FILE.BIN"), bytes, DecbKind{2, false}, false);
    QVERIFY2(r.ok(), qPrintable(r.text));
    QVERIFY2(e.check().ok(), qPrintable(e.check().text));
    const QByteArray& disk = e.sectors();
    const ReadBack back = readBack(disk, QStringLiteral("FILE.BIN"));
    QCOMPARE(back.granules.size(), granules);
    // The table byte of the chain's last granule: 257 bytes use two sectors, so 0xC2 is expected.
    QCOMPARE(uint8_t(disk[307 * 256 + back.granules.last()]), uint8_t(0xC0 + lastSectors));
    // Bytes 14 and 15 of the first entry, where the only file on a blank disk goes.
    QCOMPARE(uint8_t(disk[308 * 256 + 14]) << 8 | uint8_t(disk[308 * 256 + 15]), lastBytes);
    // QVERIFY rather than QCOMPARE, as in other tests of large contents: a difference is reported
    // without printing the bytes.
    QVERIFY(back.bytes == bytes);
    const DiskListing l = list(disk);
    QCOMPARE(l.files.size(), 1);
    QCOMPARE(l.files[0].size, size);
    // The listing counts an empty file's granule as used, so the first row leaves 67 free.
    QCOMPARE(l.freeGranules, 68 - granules);
    // The entry: name, extension, type, flag, first granule, count, then zeros; the end mark
    // follows it.
    QCOMPARE(disk.mid(308 * 256, 13), QByteArray("FILE    BIN\x02\x00", 13));
    QCOMPARE(disk.mid(308 * 256 + 16, 16), QByteArray(16, '\0'));
    // Byte 32 is the first byte of the second slot.
    QCOMPARE(uint8_t(disk[308 * 256 + 32]), uint8_t(0xFF));
}

void TestDiskBasicEditor::allocationOrder()
{
    // One granule at a time: the directory's neighbours first, below before above.
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    QList<int> firsts;
    // 68 files of one granule fill the disk, so the order is checked to the last granule.
    for (int i = 0; i < 68; ++i) {
        const QString name = QStringLiteral("F%1").arg(i);
        QVERIFY(e.add(name, "x", DecbKind{1, true}, false).ok());
        firsts << readBack(e.sectors(), name).granules.first();
    }
    QList<int> expected;
    // d is the distance from the directory in tracks, and both granules of the lower track come
    // before those of the upper. d = 0 gives 32, 33, 34, 35; d = 16 gives 0, 1, 66, 67.
    for (int d = 0; d < 17; ++d)
        expected << 2 * (16 - d) << 2 * (16 - d) + 1 << 2 * (17 + d) << 2 * (17 + d) + 1;
    // Written out by hand, so that a mistake in the formula above shows as well.
    QCOMPARE(firsts.mid(0, 8), QList<int>({32, 33, 34, 35, 30, 31, 36, 37}));
    QCOMPARE(firsts, expected);
    QVERIFY(e.check().ok());

    // A file of several granules takes them in the same order, across the directory track.
    DiskBasicEditor big = openDisk(makeBlankDiskBasic());
    QVERIFY(
        big.add(QStringLiteral("BIG.BIN"), pattern(5 * 2304, 0), DecbKind{2, false}, false).ok());
    // Granules 33 and 34 follow each other in the chain though the directory's track lies between
    // them.
    QCOMPARE(readBack(big.sectors(), QStringLiteral("BIG.BIN")).granules,
             QList<int>({32, 33, 34, 35, 30}));
    // The data lies where the granules say: granule 34 starts on track 18.
    QCOMPARE(big.sectors().mid(18 * 18 * 256, 2304), pattern(5 * 2304, 0).mid(2 * 2304, 2304));
}

void TestDiskBasicEditor::refusals_data()
{
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<QString>("op"); // add, replace, remove, rename
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size"); // add: bytes; rename: unused
    QTest::addColumn<EditResult::Kind>("kind");
    QTest::addColumn<QString>("text");

    // HELLO.BAS and GAME.BIN, shared by the rows that need an existing file.
    QByteArray one;
    {
        DiskBasicEditor e = openDisk(makeBlankDiskBasic());
        e.add(QStringLiteral("HELLO.BAS"), "10 PRINT\r", DecbKind{0, true}, false);
        e.add(QStringLiteral("GAME.BIN"), "x", DecbKind{2, false}, false);
        one = e.sectors();
    }
    const int g = 2304;
    // Asked for in lower case; the refusal names the file as it is stored.
    QTest::newRow("exists") << one << "add"
                            << "hello.bas" << 1 << EditResult::Exists << "already a file HELLO.BAS";
    QTest::newRow("remove missing")
        << one << "remove"
        << "NONE.BAS" << 0 << EditResult::NotFound << "no file NONE.BAS";
    QTest::newRow("rename missing")
        << one << "rename"
        << "NONE.BAS" << 0 << EditResult::NotFound << "no file NONE.BAS";
    // The new name of a rename is fixed in refusals() as GAME.BIN, which this disk already holds.
    QTest::newRow("rename onto another")
        << one << "rename"
        << "HELLO.BAS" << 0 << EditResult::Exists << "already a file GAME.BIN";
    QTest::newRow("bad name") << one << "add"
                              << "TOOLONGNAME" << 1 << EditResult::BadName << "11 characters";
    // Even 0 bytes need a granule, so nothing can be added to a full disk.
    QTest::newRow("full disk") << diskWithFree(0) << "add"
                               << "A" << 0 << EditResult::NoRoom
                               << "A needs 1 granule, 0 free (0 bytes)";
    // 2 * 2,304 + 1 = 4,609 bytes, one more than the two free granules hold. The next row drops
    // that byte and has to succeed.
    QTest::newRow("one granule short")
        << diskWithFree(2) << "add"
        << "A" << 2 * g + 1 << EditResult::NoRoom << "A needs 3 granules, 2 free (4,608 bytes)";
    QTest::newRow("just fits") << diskWithFree(2) << "add"
                               << "A" << 2 * g << EditResult::Ok << "";
    // The replaced file's own 66 granules count as free along with the other 2, hence 68 free and
    // not 2.
    QTest::newRow("replace one granule short") << diskWithFree(2) << "replace"
                                               << "BIG.BIN" << 68 * g + 1 << EditResult::NoRoom
                                               << "needs 69 granules, 68 free (156,672 bytes)";
}

void TestDiskBasicEditor::refusals()
{
    QFETCH(QByteArray, disk);
    QFETCH(QString, op);
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(EditResult::Kind, kind);
    QFETCH(QString, text);
    DiskBasicEditor e = openDisk(disk);
    // One editor call for each row; size matters for add and replace only.
    EditResult r;
    if (op == u"add" || op == u"replace")
        r = e.add(name, pattern(size, 5), DecbKind{2, false}, op == u"replace");
    else if (op == u"remove")
        r = e.remove(name);
    else
        r = e.rename(name, QStringLiteral("GAME.BIN"));
    QCOMPARE(r.kind, kind);
    QVERIFY2(r.text.contains(text), qPrintable(r.text));
    if (kind == EditResult::Ok) {
        QVERIFY2(e.check().ok(), qPrintable(e.check().text));
        // The names of the accepted rows are in upper case already, as readBack() needs.
        QCOMPARE(readBack(e.sectors(), name).bytes, pattern(size, 5));
    } else {
        QVERIFY(e.sectors() == disk); // nothing written
    }
}

void TestDiskBasicEditor::replaceUsesOldGranules()
{
    // Two granules are free and the new content needs all 68, so the replacement succeeds only by
    // using those the old file holds.
    DiskBasicEditor e = openDisk(diskWithFree(2));
    const QByteArray whole = pattern(68 * 2304, 9);
    const EditResult r = e.add(QStringLiteral("big.bin"), whole, DecbKind{0, true}, true);
    QVERIFY2(r.ok(), qPrintable(r.text));
    QVERIFY(e.check().ok());
    const ReadBack back = readBack(e.sectors(), QStringLiteral("BIG.BIN"));
    QVERIFY(back.bytes == whole);
    // The old file was type 2 and binary: a replacement takes over the new kind too, not just the
    // bytes.
    QCOMPARE(back.type, 0);
    QVERIFY(back.ascii);
    QCOMPARE(list(e.sectors()).files.size(), 1); // the same entry, not a second one
}

void TestDiskBasicEditor::removeAndReuse()
{
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    // 3,000 bytes take granules 32 and 33, so B goes to 34 and the freed pair lies ahead of it.
    QVERIFY(e.add(QStringLiteral("A"), pattern(3000, 1), DecbKind{}, false).ok());
    QVERIFY(e.add(QStringLiteral("B"), pattern(10, 2), DecbKind{}, false).ok());
    QVERIFY(e.remove(QStringLiteral("a")).ok());
    QVERIFY(e.check().ok());
    // The entry is killed (first byte 0), its granules free; B is untouched.
    QCOMPARE(uint8_t(e.sectors()[308 * 256]), uint8_t(0x00));
    QCOMPARE(uint8_t(e.sectors()[307 * 256 + 32]), uint8_t(0xFF));
    QCOMPARE(uint8_t(e.sectors()[307 * 256 + 33]), uint8_t(0xFF));
    // Only B's single granule is still in use.
    QCOMPARE(list(e.sectors()).freeGranules, 67);
    QCOMPARE(e.remove(QStringLiteral("A")).kind, EditResult::NotFound);
    // The killed entry and the freed granules are taken first.
    QVERIFY(e.add(QStringLiteral("C"), pattern(10, 3), DecbKind{}, false).ok());
    // C fits one granule and gets 32, the first in allocation order; the next check finds it in
    // A's old slot.
    QCOMPARE(readBack(e.sectors(), QStringLiteral("C")).granules, QList<int>({32}));
    QCOMPARE(e.sectors().mid(308 * 256, 1), QByteArray("C"));
    QCOMPARE(readBack(e.sectors(), QStringLiteral("B")).bytes, pattern(10, 2));

    // Taking the end mark's place moves the mark down, so stale entries past it stay unseen.
    DecbDisk d;
    // On the blank disk slot 0 holds the end mark, so this entry is invisible. It has no chain
    // either, and would be damage if it came into view.
    d.entry(1, "STALE", "BIN", 2, false, 5, 1); // past the end mark in slot 0
    DiskBasicEditor s = openDisk(d.bytes);
    // NEW takes slot 0. Unless slot 1 then gets the mark, STALE would become a second file.
    QVERIFY(s.add(QStringLiteral("NEW"), "x", DecbKind{}, false).ok());
    QVERIFY2(s.check().ok(), qPrintable(s.check().text));
    QCOMPARE(list(s.sectors()).files.size(), 1);
}

void TestDiskBasicEditor::renames()
{
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    QVERIFY(e.add(QStringLiteral("OLD.BAS"), "10 END\r", DecbKind{0, true}, false).ok());
    // A file does not stand in the way of its own name, so this is not refused as Exists.
    QVERIFY(e.rename(QStringLiteral("old.bas"), QStringLiteral("old.bas")).ok()); // same name
    QVERIFY(e.rename(QStringLiteral("OLD.BAS"), QStringLiteral("new")).ok());
    const ReadBack back = readBack(e.sectors(), QStringLiteral("NEW"));
    QCOMPARE(back.bytes, QByteArray("10 END\r"));
    QCOMPARE(back.type, 0);
    QVERIFY(back.ascii);
    // The extension is overwritten with spaces; otherwise the file would be NEW.BAS.
    QCOMPARE(e.sectors().mid(308 * 256, 11), QByteArray("NEW        "));
    QVERIFY(!readBack(e.sectors(), QStringLiteral("OLD.BAS")).found);

    // A name stored in lower case by another tool is found without regard to case.
    DecbDisk d;
    // entry() stores the name as given, which the editor, storing upper case, does not do.
    d.entry(0, "lower", "bas", 0, true, 3, 4);
    d.chain({3}, 1);
    DiskBasicEditor l = openDisk(d.bytes);
    QVERIFY(l.rename(QStringLiteral("LOWER.BAS"), QStringLiteral("Lower.Bas")).ok());
    // Old and new name differ in case only, yet the entry is rewritten in upper case.
    QCOMPARE(l.sectors().mid(308 * 256, 11), QByteArray("LOWER   BAS"));
}

void TestDiskBasicEditor::openRefuses_data()
{
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<EditResult::Kind>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("os-9") << Os9Disk().bytes << EditResult::ReadOnly << "OS-9 disks are read-only";
    // 100 sectors of zeros, which are recognised as no known format. That gives ReadOnly; Damaged
    // is for disks taken for Disk BASIC whose structure does not hold.
    QTest::newRow("unknown") << QByteArray(100 * 256, '\0') << EditResult::ReadOnly
                             << "not a Disk BASIC disk";
    {
        DecbDisk d;
        d.entry(0, "LOOP", "BIN", 2, false, 5, 10);
        // Granules 5 and 6 point at each other, so the walk from the entry comes to 5 a second
        // time.
        d.fat(5) = 6;
        d.fat(6) = 5;
        QTest::newRow("chain loops")
            << d.bytes << EditResult::Damaged << "granule 5 of LOOP.BIN belongs to another";
    }
    {
        DecbDisk d;
        // Granules run from 0 to 67, so 68 is the first number outside the table.
        d.entry(0, "FAR", "BIN", 2, false, 68, 10);
        QTest::newRow("granule 68")
            << d.bytes << EditResult::Damaged << "FAR.BIN points to granule 68";
    }
    {
        DecbDisk d;
        // The value reads as a last granule with three sectors used, but the directory is empty.
        d.fat(12) = 0xC3;
        QTest::newRow("leak") << d.bytes << EditResult::Damaged
                              << "granule 12 is marked used (0xc3) but no file owns it";
    }
    // One sector less than 35 tracks of 18.
    QTest::newRow("short image") << makeBlankDiskBasic().left(629 * 256) << EditResult::Damaged
                                 << "629 sectors, fewer than the 630";
}

void TestDiskBasicEditor::openRefuses()
{
    QFETCH(QByteArray, disk);
    QFETCH(EditResult::Kind, kind);
    QFETCH(QString, text);
    std::optional<DiskBasicEditor> editor;
    const EditResult r = DiskBasicEditor::open(disk, &editor);
    QCOMPARE(r.kind, kind);
    QVERIFY2(r.text.contains(text), qPrintable(r.text));
    // After a refusal there is no editor at all, so a damaged disk cannot be edited by mistake.
    QVERIFY(!editor);
}

void TestDiskBasicEditor::largerDisks()
{
    // Larger disks open too: only the first 68 granules count.
    QByteArray eighty = makeBlankDiskBasic();
    // 45 more tracks make 80, filled with 0xFF.
    eighty.append(QByteArray(45 * 18 * 256, char(0xFF)));
    DiskBasicEditor e = openDisk(eighty);
    QVERIFY(e.add(QStringLiteral("A.BIN"), "abc", DecbKind{2, false}, false).ok());
    QVERIFY(e.check().ok());
    // The tracks past the 35th stay in the image: the editor does not cut it to the standard size.
    QCOMPARE(e.sectors().size(), eighty.size());
}

void TestDiskBasicEditor::randomEdits_data()
{
    QTest::addColumn<quint32>("seed");
    // Fixed seeds repeat the same edits in each run, so a failure can be replayed from the seed
    // and step in its message.
    for (const quint32 seed : {1u, 28u, 1980u, 6809u, 0xC0C0u})
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void TestDiskBasicEditor::randomEdits()
{
    QFETCH(quint32, seed);
    QRandomGenerator rng(seed);
    struct File {
        QByteArray bytes;
        DecbKind kind;
    };
    // What the disk should hold, by stored name. It changes only after the editor has accepted a
    // step.
    QMap<QString, File> model;
    DiskBasicEditor e = openDisk(makeBlankDiskBasic());
    // Only 24 names are possible, so existing files are hit often and all the refusals by name
    // come up.
    auto someName = [&rng] {
        return QStringLiteral("F%1.%2").arg(rng.bounded(12)).arg(rng.bounded(2) ? "BIN" : "DAT");
    };
    // Upper bounds are exclusive. The cases give 0 to 2 bytes, up to one byte past two granules,
    // exact multiples of one to five granules, and anything below 20 granules, so that the
    // boundaries are met far more often than by chance.
    auto someSize = [&rng] {
        switch (rng.bounded(4)) {
        case 0:
            return int(rng.bounded(3));
        case 1:
            return int(rng.bounded(2304 * 2 + 2));
        case 2:
            return 2304 * int(rng.bounded(1, 6));
        default:
            return int(rng.bounded(2304 * 20));
        }
    };
    for (int step = 0; step < 300; ++step) {
        const QString where = QStringLiteral("seed %1, step %2").arg(seed).arg(step);
        const QString name = someName();
        const int op = int(rng.bounded(4));
        int used = 0;
        // Granules in use according to the model, rounded up: 2,305 bytes give (2,305 + 2,303) /
        // 2,304 = 2. An empty file counts as 1.
        for (const File& f : model)
            used += f.bytes.isEmpty() ? 1 : int((f.bytes.size() + 2303) / 2304);
        const QByteArray before = e.sectors();
        EditResult r;
        if (op == 0 || op == 1) { // add, or replace when asked
            // The step is the seed, so old content left behind by a replacement differs from the
            // new.
            const QByteArray bytes = pattern(someSize(), step);
            const DecbKind kind{uint8_t(rng.bounded(4)), rng.bounded(2) == 1};
            const bool replace = op == 1;
            r = e.add(name, bytes, kind, replace);
            const int needed = bytes.isEmpty() ? 1 : int((bytes.size() + 2303) / 2304);
            // The granules a replacement gives back. With 60 used and 5 of them the old file's, 68
            // - 60 + 5 = 13 are available.
            const int had =
                model.contains(name)
                    ? (model[name].bytes.isEmpty() ? 1
                                                   : int((model[name].bytes.size() + 2303) / 2304))
                    : 0;
            // An existing name is refused before room is considered, so Exists is expected even if
            // the file would not fit either.
            EditResult::Kind expected = EditResult::Ok;
            if (model.contains(name) && !replace)
                expected = EditResult::Exists;
            else if (needed > 68 - used + had)
                expected = EditResult::NoRoom;
            QVERIFY2(r.kind == expected, qPrintable(where + QStringLiteral(": ") + r.text));
            if (r.ok())
                model[name] = File{bytes, kind};
        } else if (op == 2) {
            r = e.remove(name);
            QVERIFY2(r.ok() == model.contains(name),
                     qPrintable(where + QStringLiteral(": ") + r.text));
            model.remove(name);
        } else {
            // The source is drawn from the files present, since a random name would often miss. On
            // an empty disk it is a missing name, to be refused as NotFound.
            const QString from = model.isEmpty() ? name : model.keys()[rng.bounded(model.size())];
            r = e.rename(from, name);
            EditResult::Kind expected = EditResult::Ok;
            if (!model.contains(from))
                expected = EditResult::NotFound;
            else if (model.contains(name) && name != from)
                expected = EditResult::Exists;
            QVERIFY2(r.kind == expected, qPrintable(where + QStringLiteral(": ") + r.text));
            if (r.ok()) {
                // Taken out before it is put back, so that a rename to the same name keeps the
                // file.
                const File f = model.take(from);
                model[name] = f;
            }
        }
        if (!r.ok())
            QVERIFY2(e.sectors() == before,
                     qPrintable(where + QStringLiteral(": a refusal changed the disk")));
        // Checked after refusals too, so damage is reported at the step that caused it.
        const EditResult sound = e.check();
        QVERIFY2(sound.ok(), qPrintable(where + QStringLiteral(": ") + sound.text));
    }
    // Every file reads back byte for byte, the listing agrees, and the granule table holds
    // exactly the model's granules, each once.
    const DiskListing l = list(e.sectors());
    // Equal counts, with each listed name found in the model below, mean that no file is missing
    // or extra.
    QCOMPARE(l.files.size(), model.size());
    // How many files own each granule; any count above 1 is a shared granule.
    QList<int> seen(68, 0);
    int used = 0;
    for (const DiskFile& f : l.files) {
        const QString where = QStringLiteral("seed %1, %2").arg(seed).arg(f.name);
        QVERIFY2(model.contains(f.name), qPrintable(where));
        const ReadBack back = readBack(e.sectors(), f.name);
        QVERIFY2(back.bytes == model[f.name].bytes, qPrintable(where));
        QCOMPARE(f.size, model[f.name].bytes.size());
        QCOMPARE(back.type, int(model[f.name].kind.type));
        QCOMPARE(back.ascii, model[f.name].kind.ascii);
        for (const int g : back.granules)
            QVERIFY2(++seen[g] == 1, qPrintable(where + QStringLiteral(": a granule used twice")));
        used += int(back.granules.size());
    }
    // Used by a chain and marked used must go together: a mark without a file is a leak, and a
    // free mark on an owned granule would let the next file overwrite it.
    for (int g = 0; g < 68; ++g)
        QVERIFY2((seen[g] == 0) == (uint8_t(e.sectors()[307 * 256 + g]) == 0xFF),
                 qPrintable(QStringLiteral("seed %1: granule %2 leaks").arg(seed).arg(g)));
    QCOMPARE(l.freeGranules, 68 - used);
}

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestDiskBasicEditor)
#include "tst_diskbasiceditor.moc"
