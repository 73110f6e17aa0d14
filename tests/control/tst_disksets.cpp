// Disk sets without a program: the order a zip's disks are offered in, the set file's
// lines (what a hand edit may and may not say), its files in the library folder, and a
// drive's place in its sequence.
#include "AsPath.h"
#include "control/DiskSets.h"
#include "control/ImageLibrary.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

using Drives = QList<QByteArrayList>; // drives 0..3

Q_DECLARE_METATYPE(Drives)

namespace {

Drives drivesOf(const DiskSet& set)
{
    return {set.drives[0], set.drives[1], set.drives[2], set.drives[3]};
}

DiskSet setOf(const QByteArray& name, const Drives& drives)
{
    DiskSet set;
    set.name = name;
    for (int n = 0; n < kDriveCount && n < drives.size(); ++n)
        set.drives[size_t(n)] = drives[n];
    return set;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestDiskSets final : public QObject {
    Q_OBJECT
private slots:
    void naturalOrder_data();
    void naturalOrder();
    void suggestion();
    void parse_data();
    void parse();
    void roundTrip_data();
    void roundTrip();
    void names_data();
    void names();
    void files();
    void sequence_data();
    void sequence();
};

// Pairs that a person puts in this order; the comparison must hold one way only.
void TestDiskSets::naturalOrder_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("numbers by value") << QByteArray("Disk 2.dsk") << QByteArray("Disk 10.dsk");
    QTest::newRow("sides") << QByteArray("Side A.dsk") << QByteArray("Side B.dsk");
    QTest::newRow("case aside") << QByteArray("side a.dsk") << QByteArray("Side B.dsk");
    QTest::newRow("no number first") << QByteArray("Game.dsk") << QByteArray("Game 2.dsk");
    QTest::newRow("disk before side")
        << QByteArray("Disk 1 Side B.dsk") << QByteArray("Disk 2 Side A.dsk");
    QTest::newRow("leading zeros") << QByteArray("disk9.dsk") << QByteArray("disk0010.dsk");
    QTest::newRow("of two") << QByteArray("Ultima (Disk 1 of 2).dsk")
                            << QByteArray("Ultima (Disk 2 of 2).dsk");
    QTest::newRow("beyond 64 bits")
        << QByteArray("99999999999999999999999.dsk") << QByteArray("100000000000000000000000.dsk");
    QTest::newRow("same but case") << QByteArray("DISK.dsk") << QByteArray("disk.dsk");
}

void TestDiskSets::naturalOrder()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QVERIFY(naturalLess(first, second));
    QVERIFY(!naturalLess(second, first));
    QVERIFY(!naturalLess(first, first));
}

// A zip's disks become drive 0's sequence in that order, named after the archive.
void TestDiskSets::suggestion()
{
    const DiskSet set =
        suggestedSet("Ultima.ZIP", {"Disk 10.dsk", "Disk 2.dsk", "Disk 1.dsk", "Disk 3.dsk"});
    QCOMPARE(set.name, QByteArray("Ultima"));
    QCOMPARE(drivesOf(set),
             (Drives{{"Disk 1.dsk", "Disk 2.dsk", "Disk 3.dsk", "Disk 10.dsk"}, {}, {}, {}}));
    QCOMPARE(suggestedSet(".zip", {"a.dsk", "b.dsk"}).name, QByteArray("disks"));
    QCOMPARE(suggestedSet("..hidden.zip", {"a.dsk", "b.dsk"}).name, QByteArray("hidden"));
}

void TestDiskSets::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Drives>("drives");
    QTest::addColumn<QString>("refusal"); // a part of the reason; empty when taken
    QTest::newRow("drives and a sequence")
        << QByteArray("drive 0 = boot.dsk\ndrive 2 = game1.dsk, game2.dsk\n")
        << Drives{{"boot.dsk"}, {}, {"game1.dsk", "game2.dsk"}, {}} << QString();
    QTest::newRow("comments, blanks, spacing, case, CRLF")
        << QByteArray("# mine\r\n\r\n  Drive 3=x.dsk ,y.dsk\r\n  # drive 0 = no.dsk\n")
        << Drives{{}, {}, {}, {"x.dsk", "y.dsk"}} << QString();
    QTest::newRow("encoded bytes")
        << QByteArray("drive 1 = caf%E9.dsk, a%2Cb.dsk, 100%25.dsk")
        << Drives{{}, {"caf\xE9.dsk", "a,b.dsk", "100%.dsk"}, {}, {}} << QString();
    const Drives none{{}, {}, {}, {}};
    QTest::newRow("climbs out") << QByteArray("drive 0 = ../outside.dsk") << none
                                << QString("Line 1 of the set file names \"../outside.dsk\", "
                                           "which is not an image of the library");
    QTest::newRow("climbs out encoded") << QByteArray("drive 0 = ..%2Foutside.dsk") << none
                                        << QString("not an image of the library");
    QTest::newRow("absolute path") << QByteArray("# ok\ndrive 1 = /etc/passwd") << none
                                   << QString("Line 2 of the set file names \"/etc/passwd\"");
    QTest::newRow("hidden file") << QByteArray("drive 0 = .upload-1") << none
                                 << QString("not an image of the library");
    QTest::newRow("another set") << QByteArray("drive 0 = other.set") << none
                                 << QString("not an image of the library");
    QTest::newRow("drive 4") << QByteArray("drive 4 = x.dsk") << none
                             << QString("Line 1 of the set file is not \"drive N = IMAGE");
    QTest::newRow("no drive") << QByteArray("x.dsk") << none << QString("is not \"drive N");
    QTest::newRow("drive twice") << QByteArray("drive 0 = a.dsk\ndrive 0 = b.dsk") << none
                                 << QString("Line 2 of the set file names drive 0 a second time");
    QTest::newRow("empty entry") << QByteArray("drive 0 = a.dsk,,b.dsk") << none
                                 << QString("empty");
    QTest::newRow("no image") << QByteArray("drive 0 =") << none << QString("empty");
    QTest::newRow("bad percent") << QByteArray("drive 0 = a%zz.dsk") << none
                                 << QString("two hex digits");
}

void TestDiskSets::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(Drives, drives);
    QFETCH(QString, refusal);
    DiskSet set;
    const auto error = DiskSets::parse(text, &set);
    if (refusal.isEmpty()) {
        QVERIFY2(!error, qPrintable(error ? error->text : QString()));
        QCOMPARE(drivesOf(set), drives);
    } else {
        QVERIFY(error);
        QVERIFY2(error->text.contains(refusal), qPrintable(error->text));
        QVERIFY(set.isEmpty()); // nothing of a refused file is taken
    }
}

// Any name the library takes comes back from the file as it went in.
void TestDiskSets::roundTrip_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const char* name :
         {"plain.dsk", "a, b.dsk", " lead and trail ", "100%.dsk", "caf\xE9.dsk", "new\nline\r.dsk",
          "#hash.dsk", "tab\t.dsk", "drive 0 = x.dsk", "\xE2\x98\x83 snow.dsk"})
        QTest::newRow(name) << QByteArray(name);
}

void TestDiskSets::roundTrip()
{
    QFETCH(QByteArray, name);
    const DiskSet set = setOf("s", {{name, "second.dsk"}, {}, {}, {name}});
    DiskSet back;
    const QByteArray text = DiskSets::format(set);
    const auto error = DiskSets::parse(text, &back);
    QVERIFY2(!error, qPrintable(error ? error->text : QString()));
    QCOMPARE(drivesOf(back), drivesOf(set));
}

void TestDiskSets::names_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("taken");
    QTest::newRow("plain") << QByteArray("Ultima IV") << true;
    QTest::newRow("longest") << QByteArray(251, 'x') << true;
    QTest::newRow("too long for .set") << QByteArray(252, 'x') << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("slash") << QByteArray("a/b") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("hidden") << QByteArray(".x") << false;
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << false;
}

void TestDiskSets::names()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, taken);
    QCOMPARE(!DiskSets::checkName(name), taken);
}

// The files in the folder: written whole, listed, read back, replaced and removed; kept
// out of the image list; a link in place of a set file is not followed.
void TestDiskSets::files()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const DiskSets sets(asPath(dir.path()));
    bool replaced = true;
    const DiskSet ultima = setOf("Ultima", {{"boot.dsk"}, {"player.dsk", "town.dsk"}});
    QVERIFY(!sets.write(ultima, &replaced));
    QVERIFY(!replaced);
    QVERIFY(!sets.write(setOf("Game 10", {{"a.dsk"}})));
    QVERIFY(!sets.write(setOf("Game 9", {{"a.dsk"}})));
    QVERIFY(!sets.write(ultima, &replaced));
    QVERIFY(replaced);
    QCOMPARE(sets.names(), (QList<QByteArray>{"Game 9", "Game 10", "Ultima"}));
    // Nothing but the sets' files: no temporary file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"Game 10.set", "Game 9.set", "Ultima.set"}));
    QFile file(dir.path() + "/Ultima.set");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("\ndrive 0 = boot.dsk\ndrive 1 = player.dsk, town.dsk\n"));
    DiskSet back;
    QVERIFY(!sets.read("Ultima", &back));
    QCOMPARE(back.name, QByteArray("Ultima"));
    QCOMPARE(drivesOf(back), drivesOf(ultima));
    // Image names and set files never mix.
    QVERIFY(writeFile(dir.path() + "/image.dsk", "x"));
    const ImageLibrary library(asPath(dir.path()));
    QCOMPARE(library.list().size(), 1);
    QVERIFY(ImageLibrary::checkName("sneaky.SET"));
    QVERIFY(sets.write(setOf("bad", {{"x.set"}})));
    QVERIFY(sets.write(setOf("bad", {{"../x.dsk"}})));
    // A link where a set's file should be is not read.
    QVERIFY(QFile::link(dir.path() + "/Ultima.set", dir.path() + "/linked.set"));
    const auto linked = sets.read("linked", &back);
    QVERIFY(linked);
    QCOMPARE(linked->status, 409);
    QCOMPARE(sets.read("nothing", &back)->status, 404);
    QVERIFY(!sets.remove("Ultima"));
    QCOMPARE(sets.remove("Ultima")->status, 404);
    QCOMPARE(sets.read("Ultima", &back)->status, 404);
    QCOMPARE(sets.remove("../x")->status, 400);
}

// Next and previous go round: from the last to the first and back. A drive is where its
// image is in the sequence; with an image from elsewhere, or a single image, it has none.
void TestDiskSets::sequence_data()
{
    QTest::addColumn<int>("index"); // where the set's load or the last step left it
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("expected"); // -1: no sequence
    QTest::newRow("next") << 0 << QByteArray("g1.dsk") << 1 << 1;
    QTest::newRow("next at the end goes round") << 2 << QByteArray("g3.dsk") << 1 << 0;
    QTest::newRow("previous") << 2 << QByteArray("g3.dsk") << -1 << 1;
    QTest::newRow("previous at the start goes round") << 0 << QByteArray("g1.dsk") << -1 << 2;
    QTest::newRow("inserted by hand") << 0 << QByteArray("g3.dsk") << -1 << 1;
    QTest::newRow("another image") << 0 << QByteArray("other.dsk") << 1 << -1;
    QTest::newRow("empty drive") << 0 << QByteArray() << 1 << -1;
}

void TestDiskSets::sequence()
{
    QFETCH(int, index);
    QFETCH(QByteArray, current);
    QFETCH(int, delta);
    QFETCH(int, expected);
    DriveSequences sequences;
    sequences.set(2, "game", {"g1.dsk", "g2.dsk", "g3.dsk"}, index);
    const auto step = sequences.step(2, current, delta);
    QCOMPARE(step ? *step : -1, expected);
    QVERIFY(!sequences.step(1, current, delta)); // another drive
    sequences.set(2, "one", {"g1.dsk"}, 0);
    QVERIFY(!sequences.position(2, "g1.dsk"));
}

QTEST_GUILESS_MAIN(TestDiskSets)
#include "tst_disksets.moc"
