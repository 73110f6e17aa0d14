#include "DiskFixtures.h"
#include "Fakes.h"

#include "drives/gui/DiskContentsDialog.h"
#include "drives/gui/DrivePanel.h"
#include "drives/gui/NewDiskDialog.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

namespace {

// A Disk BASIC disk with three files of different sizes.
QByteArray threeFiles()
{
    DecbDisk d;
    d.entry(0, "ZED", "BAS", 0, false, 0, 10);
    d.chain({0}, 1); // 10 bytes
    d.entry(1, "ALPHA", "TXT", 3, true, 1, 256);
    d.chain({1, 2}, 9); // 4,608 bytes
    d.entry(2, "MIDDLE", "BIN", 2, false, 3, 256);
    d.chain({3}, 4); // 1,024 bytes
    return d.bytes;
}

QStringList column(QTableWidget* table, int c)
{
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << table->item(r, c)->text();
    return out;
}

} // namespace

// The drive's "Contents…" and "New disk…", and what its tooltip says of the disk.
class TestDiskDialogs : public QObject {
    Q_OBJECT
private slots:
    void toolTip_data();
    void toolTip();
    void menuEntries();
    void contentsTableSorts();
    void contentsOfUnreadableDisks();
    void newDisk_data();
    void newDisk();
    void newDiskDialogChoices();
};

void TestDiskDialogs::toolTip_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("base"); // what others set on the panel
    QTest::addColumn<QString>("expected");
    QTest::newRow("raw decb") << threeFiles() << ""
                              << "Disk BASIC \u2014 3 files";
    QTest::newRow("jvc decb") << bytes({18, 1}) + threeFiles() << ""
                              << "Disk BASIC \u2014 3 files\nJVC header, 2 bytes";
    QTest::newRow("after the panel's own") << threeFiles() << "/x/a.dsk"
                                           << "/x/a.dsk\nDisk BASIC \u2014 3 files";
    QTest::newRow("os9") << Os9Disk().bytes << ""
                         << "OS-9 \u2014 0 files";
    QTest::newRow("unknown") << QByteArray(300, 'x') << ""
                             << "unknown format \u2014 2 sectors";
    DecbDisk damaged;
    damaged.entry(0, "LOOP", "BIN", 2, false, 5, 1);
    damaged.fat(5) = 6;
    damaged.fat(6) = 5;
    QTest::newRow("damaged") << damaged.bytes << ""
                             << "Disk BASIC \u2014 0 files, damaged";
}

void TestDiskDialogs::toolTip()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, base);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "a.dsk", image);
    TVDrivePanel panel;
    panel.setToolTip(base);
    panel.setDiskPathSource([path] { return path; });
    QCOMPARE(panel.diskToolTip(), base); // an empty drive says nothing of a disk
    panel.setFaceVisible(true);
    QCOMPARE(panel.diskToolTip(), expected);
}

void TestDiskDialogs::menuEntries()
{
    TVDrivePanel panel;
    auto* contents = panel.findChild<QAction*>("ContentsAction");
    auto* newDisk = panel.findChild<QAction*>("NewDiskAction");
    QVERIFY(contents && newDisk);
    QCOMPARE(contents->text(), QStringLiteral("Contents\u2026"));
    QCOMPARE(newDisk->text(), QStringLiteral("New disk\u2026"));
    QVERIFY(!contents->isEnabled());
    QVERIFY(newDisk->isEnabled());
    panel.setFaceVisible(true);
    QVERIFY(contents->isEnabled());
    QVERIFY(newDisk->isEnabled());
}

void TestDiskDialogs::contentsTableSorts()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "games.dsk", bytes({18, 1}) + threeFiles());
    TDiskContentsDialog dialog(path, readImageContents(path));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Contents of games.dsk"));
    QVERIFY(dialog.facts().contains("Format: Disk BASIC"));
    QVERIFY(dialog.facts().contains("Header: JVC header, 2 bytes"));
    QVERIFY(dialog.facts().contains("Free: 64 granules (147,456 bytes)"));
    QTableWidget* table = dialog.table();
    QCOMPARE(column(table, 0), QStringList({"ALPHA.TXT", "MIDDLE.BIN", "ZED.BAS"}));
    QCOMPARE(column(table, 1), QStringList({"text, ASCII", "machine language", "BASIC program"}));
    // By size as numbers: 10 before 1024 before 4608.
    table->sortByColumn(2, Qt::AscendingOrder);
    QCOMPARE(column(table, 2), QStringList({"10", "1024", "4608"}));
    table->sortByColumn(2, Qt::DescendingOrder);
    QCOMPARE(column(table, 0), QStringList({"ALPHA.TXT", "MIDDLE.BIN", "ZED.BAS"}));
    table->sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(column(table, 0), QStringList({"ZED.BAS", "MIDDLE.BIN", "ALPHA.TXT"}));
}

void TestDiskDialogs::contentsOfUnreadableDisks()
{
    QTemporaryDir dir;
    const QString refused = writeFile(dir.path(), "big.dsk", bytes({9, 1, 2}) + threeFiles());
    TDiskContentsDialog one(refused, readImageContents(refused));
    QVERIFY(one.facts().contains("Format: unknown format"));
    QVERIFY(one.facts().filter("Not served: ").first().contains("512 bytes"));
    QCOMPARE(one.table()->rowCount(), 0);

    const QString gone = dir.path() + "/gone.dsk";
    TDiskContentsDialog two(gone, readImageContents(gone));
    QVERIFY(two.facts().filter("Cannot read: ").size() == 1);
    QVERIFY(two.facts().filter("Format: ").isEmpty());
}

void TestDiskDialogs::newDisk_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("made");
    QTest::addColumn<QString>("message"); // start of the box's text
    QTest::newRow("decb") << "new.dsk" << int(NewDiskFormat::DiskBasic) << true << "";
    QTest::newRow("empty") << "blank.dsk" << int(NewDiskFormat::Empty) << true << "";
    QTest::newRow("name exists") << "old.dsk" << int(NewDiskFormat::DiskBasic) << false
                                 << "The file \"%1/old.dsk\" exists already.";
    QTest::newRow("no such folder") << "none/x.dsk" << int(NewDiskFormat::Empty) << false
                                    << "Cannot create file \"%1/none/x.dsk\". ";
}

void TestDiskDialogs::newDisk()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    QFETCH(bool, made);
    QFETCH(QString, message);
    QTemporaryDir dir;
    writeFile(dir.path(), "old.dsk", "keep");
    RecordingDialogs dialogs;
    TVDrivePanel panel;
    panel.setDialogs(&dialogs);
    QSignalSpy spy(&panel, &TVDrivePanel::newDiskMade);
    const QString path = dir.path() + u'/' + name;
    QCOMPARE(panel.makeNewDisk(path, NewDiskFormat(format)), made);
    if (made) {
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), path);
        QCOMPARE(readFile(path), NewDiskFormat(format) == NewDiskFormat::DiskBasic
                                     ? makeBlankDiskBasic()
                                     : QByteArray());
        QCOMPARE(dialogs.notices, QStringList());
    } else {
        QCOMPARE(spy.size(), 0);
        QCOMPARE(dialogs.notices.size(), 1);
        QVERIFY2(dialogs.notices[0].startsWith(message.arg(dir.path())),
                 qPrintable(dialogs.notices[0]));
        QCOMPARE(readFile(dir.path() + "/old.dsk"), QByteArray("keep"));
    }
}

void TestDiskDialogs::newDiskDialogChoices()
{
    TNewDiskDialog dialog(2);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("New Disk for Drive 2"));
    QCOMPARE(dialog.format(), NewDiskFormat::DiskBasic);
    auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QVERIFY(!ok->isEnabled()); // no name yet
    dialog.setPath("/tmp/x.dsk");
    QVERIFY(ok->isEnabled());
    dialog.setFormat(NewDiskFormat::Empty);
    QCOMPARE(dialog.format(), NewDiskFormat::Empty);
    QVERIFY(dialog.findChild<QWidget*>("EmptyChoice"));
}

QTEST_MAIN(TestDiskDialogs)
#include "tst_diskdialogs.moc"
