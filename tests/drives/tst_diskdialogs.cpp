/*
 * Tests the drive panel and its disk dialogs from outside, by building disk images in memory,
 * writing them to a temporary folder and comparing tooltips, tables, buttons and file bytes with
 * what the image should give. Each test makes its own folder, panel or dialog and fake dialogs, so
 * tests share no state. RecordingDialogs stands in for the message and file boxes: a test sets the
 * answer first, triggers the action, then reads what was recorded. Tests that write to an image
 * read it back from disk, so that they check the stored result and not just the table.
 */
#include "DiskFixtures.h"
#include "Fakes.h"
#include "FileFixtures.h"

#include "drives/gui/DiskContentsDialog.h"
#include "drives/gui/DrivePanel.h"
#include "drives/gui/NewDiskDialog.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontInfo>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace halvex;
using namespace halvex::test;

namespace {

// A Disk BASIC disk with three files of different sizes.
QByteArray threeFiles()
{
    // Sizes follow from the chains: a granule is 9 sectors of 256 bytes, chain() takes the sectors
    // used in the last granule, and the entry's last number is the bytes used in the last sector.
    // ALPHA.TXT has one full granule and 9 more sectors, 18 * 256 = 4,608. The directory order
    // ZED, ALPHA, MIDDLE differs from the name order, which the sorting test relies on.
    DecbDisk d;
    d.entry(0, "ZED", "BAS", 0, false, 0, 10);
    d.chain({0}, 1); // 10 bytes
    d.entry(1, "ALPHA", "TXT", 3, true, 1, 256);
    d.chain({1, 2}, 9); // 4,608 bytes
    d.entry(2, "MIDDLE", "BIN", 2, false, 3, 256);
    d.chain({3}, 4); // 1,024 bytes
    return d.bytes;
}

// Reads the texts from the top row down, so the result shows the current sort order. Every row
// needs an item in column c, because item() returns null for a cell without one.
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
    // Qt Test runs the private slots in the order declared here. A slot ending in _data is not a
    // test itself: it fills the table for the slot of the same name, which then runs once per row.
    void toolTip_data();
    void toolTip();
    void menuEntries();
    void contentsTableSorts();
    void contentsOfUnreadableDisks();
    void newDisk_data();
    void newDisk();
    void newDiskDialogChoices();
    void filesReadOut();
    void filesWrittenIn();
    void filesRefused_data();
    void filesRefused();
    void filesOfAnImage();
};

void TestDiskDialogs::toolTip_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("base"); // what others set on the panel
    QTest::addColumn<QString>("expected");
    QTest::newRow("raw decb") << threeFiles() << ""
                              << "Disk BASIC \u2014 3 files";
    // Two bytes before the sectors leave a remainder of 2 when the length is divided by 256, and
    // the header gets a line of its own in the tooltip.
    QTest::newRow("jvc decb") << bytes({18, 1}) + threeFiles() << ""
                              << "Disk BASIC \u2014 3 files\nJVC header, 2 bytes";
    // The base is plain text and need not match the image's real path in the temporary folder. The
    // disk's facts are added below it after a line break, whereas an empty base leaves no blank
    // line at the top.
    QTest::newRow("after the panel's own") << threeFiles() << "/x/a.dsk"
                                           << "/x/a.dsk\nDisk BASIC \u2014 3 files";
    QTest::newRow("os9") << Os9Disk().bytes << ""
                         << "OS-9 \u2014 0 files";
    // 300 bytes are one whole sector of 256 and 44 bytes more; the part counts as a second sector.
    QTest::newRow("unknown") << QByteArray(300, 'x') << ""
                             << "unknown format \u2014 2 sectors";
    // Granules 5 and 6 point at each other, so the chain never reaches a last granule. The reader
    // has to stop all the same, leave the file out of the count and report the damage.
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
    // The path source already names a readable image here, so it is the hidden face alone that
    // keeps the disk out of the tooltip.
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
    // Contents needs a disk in the drive, while a new disk can be made with the drive empty or
    // full.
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
    // A 35-track disk has 68 granules and the three files use 1 + 2 + 1 of them, which leaves 64,
    // and 64 * 2,304 = 147,456 bytes.
    QVERIFY(dialog.facts().contains("Free: 64 granules (147,456 bytes)"));
    QTableWidget* table = dialog.table();
    // Without any click the table is sorted by name, not in the directory's order.
    QCOMPARE(column(table, 0), QStringList({"ALPHA.TXT", "MIDDLE.BIN", "ZED.BAS"}));
    QCOMPARE(column(table, 1), QStringList({"text, ASCII", "machine language", "BASIC program"}));
    // By size as numbers: 10 before 1024 before 4608.
    table->sortByColumn(2, Qt::AscendingOrder);
    QCOMPARE(column(table, 2), QStringList({"10", "1024", "4608"}));
    table->sortByColumn(2, Qt::DescendingOrder);
    QCOMPARE(column(table, 0), QStringList({"ALPHA.TXT", "MIDDLE.BIN", "ZED.BAS"}));
    // By type text: "BASIC program", "machine language", "text, ASCII".
    table->sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(column(table, 0), QStringList({"ZED.BAS", "MIDDLE.BIN", "ALPHA.TXT"}));
}

void TestDiskDialogs::contentsOfUnreadableDisks()
{
    QTemporaryDir dir;
    // The third header byte is the sector size code: 128 << 2 = 512 bytes, the size that the
    // reason for refusing must name.
    const QString refused = writeFile(dir.path(), "big.dsk", bytes({9, 1, 2}) + threeFiles());
    TDiskContentsDialog one(refused, readImageContents(refused));
    QVERIFY(one.facts().contains("Format: unknown format"));
    QVERIFY(one.facts().filter("Not served: ").first().contains("512 bytes"));
    QCOMPARE(one.table()->rowCount(), 0);

    // Nothing was written under this name, so the open fails: the dialog gives one line with the
    // reason and no format line, since no bytes were there to judge.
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
    // The folder's name is known only at run time, so %1 holds its place until newDisk() fills it
    // in.
    QTest::newRow("name exists") << "old.dsk" << int(NewDiskFormat::DiskBasic) << false
                                 << "The file \"%1/old.dsk\" exists already.";
    // The folder "none" is never made, so creating the file in it must fail.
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
    // Present for every row: it is the file in the way for "name exists", and in both failing rows
    // its content must still be "keep" at the end.
    writeFile(dir.path(), "old.dsk", "keep");
    RecordingDialogs dialogs;
    TVDrivePanel panel;
    panel.setDialogs(&dialogs);
    QSignalSpy spy(&panel, &TVDrivePanel::newDiskMade);
    const QString path = dir.path() + u'/' + name;
    QCOMPARE(panel.makeNewDisk(path, NewDiskFormat(format)), made);
    if (made) {
        // The signal comes exactly once and carries the path of the new file.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), path);
        QCOMPARE(readFile(path), NewDiskFormat(format) == NewDiskFormat::DiskBasic
                                     ? makeBlankDiskBasic()
                                     : QByteArray());
        QCOMPARE(dialogs.notices, QStringList());
    } else {
        // A failure shows one notice and sends no signal, so nobody listening takes the disk for
        // made.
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
    // Disk BASIC is the choice before the user touches anything.
    QCOMPARE(dialog.format(), NewDiskFormat::DiskBasic);
    auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QVERIFY(!ok->isEnabled()); // no name yet
    dialog.setPath("/tmp/x.dsk");
    QVERIFY(ok->isEnabled());
    dialog.setFormat(NewDiskFormat::Empty);
    QCOMPARE(dialog.format(), NewDiskFormat::Empty);
    QVERIFY(dialog.findChild<QWidget*>("EmptyChoice"));
}

namespace {

// The files of the image at path, by name.
QStringList fileNames(const QString& path)
{
    QStringList names;
    for (const DiskFile& f : readImageContents(path).listing.files)
        names << f.name;
    return names;
}

// A file that can't be read gives "(none)", so a failed read isn't mistaken for an empty file; an
// image that can't be opened gives no bytes. The read goes through the descriptor, so the image
// must be open first and stay open until the read returns.
QByteArray fileOf(const QString& path, const QString& name)
{
    QFile image(path);
    if (!image.open(QIODevice::ReadOnly))
        return {};
    FileRead read;
    readFileOfImage(image.handle(), name, &read);
    return read.error == FileReadError::None ? read.bytes : QByteArray("(none)");
}

// Selects by the name shown, so it works in any sort order. A name that isn't in the table leaves
// the earlier selection as it was.
void select(TDiskContentsDialog& dialog, const QString& name)
{
    QTableWidget* table = dialog.table();
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 0)->text() == name)
            table->selectRow(r);
}

} // namespace

// A file saved, viewed as text in a monospaced viewer that only reads, and dragged out as
// a temporary file; none of it writes the image.
void TestDiskDialogs::filesReadOut()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "files.dsk", decbWithFiles().bytes);
    const QByteArray before = readFile(path);
    RecordingDialogs dialogs;
    TDiskContentsDialog dialog(path, readImageContents(path));
    // The callback tells whether the disk is in a drive. Here it says yes, and viewing, saving and
    // dragging must work even so.
    dialog.enableFiles(&dialogs, [] { return true; });
    select(dialog, "HELLO.BAS");
    QCOMPARE(dialog.selectedName(), QString("HELLO.BAS"));
    dialog.findChild<QPushButton*>("ViewButton")->click();
    QPlainTextEdit* viewer = dialog.viewer();
    QVERIFY(viewer);
    QCOMPARE(viewer->toPlainText(), QString(kHelloListing));
    QVERIFY(viewer->isReadOnly());
    QVERIFY(QFontInfo(viewer->font()).fixedPitch());

    // The fake returns this path when the save box would open, so it has to be set before the
    // click.
    dialogs.chosen = dir.path() + "/game.bin";
    select(dialog, "GAME.BIN");
    dialog.findChild<QPushButton*>("SaveButton")->click();
    QCOMPARE(dialogs.dialogs, QStringList{"Save GAME.BIN | All files (*)"});
    QCOMPARE(readFile(dir.path() + "/game.bin"), machineCode(2400));

    // A drag carries the file's bytes in a temporary file.
    QTableWidget* table = dialog.table();
    // Selecting a row selects its cell in each column, so there are several indexes for one file;
    // the drag must still carry a single URL.
    const QModelIndexList row = table->selectionModel()->selectedIndexes();
    // mimeData() hands the object over to the caller, hence the unique_ptr.
    std::unique_ptr<QMimeData> data(table->model()->mimeData(row));
    QVERIFY(data && data->urls().size() == 1);
    QCOMPARE(data->urls()[0].fileName(), QString("GAME.BIN"));
    QCOMPARE(readFile(data->urls()[0].toLocalFile()), machineCode(2400));
    QCOMPARE(readFile(path), before);
    QCOMPARE(dialogs.errors, QStringList());
}

// Add (button and drop), replace only after a yes, rename and delete, each through a
// checked copy of the disk; the table follows.
void TestDiskDialogs::filesWrittenIn()
{
    QTemporaryDir dir;
    // A one-byte header, to show that writing keeps what stands before the first sector.
    const QByteArray header = bytes({18});
    const QString path = writeFile(dir.path(), "files.dsk", header + decbWithFiles().bytes);
    // Narrow permissions set up front, to show that a write through a copy doesn't leave the image
    // with different ones.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    RecordingDialogs dialogs;
    TDiskContentsDialog dialog(path, readImageContents(path));
    dialog.enableFiles(&dialogs, [] { return false; });

    // The host name is in lower case and the disk's name becomes NEW.BIN. 5,000 bytes need three
    // granules: 2 * 2,304 = 4,608, and 392 bytes go into the third.
    dialogs.chosen = writeFile(dir.path(), "new.bin", machineCode(5000));
    dialog.findChild<QPushButton*>("AddButton")->click();
    QCOMPARE(fileOf(path, "NEW.BIN"), machineCode(5000));
    QVERIFY(column(dialog.table(), 0).contains("NEW.BIN"));
    QVERIFY(readFile(path).startsWith(header));
    // Qt reports the current user's rights as separate bits beside the owner's. They are masked
    // out so that just the owner, group and other bits are compared.
    const auto others = ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    QCOMPARE(QFile::permissions(path) & others, QFile::ReadOwner | QFile::WriteOwner);

    // Dropped: a text file is stored as ASCII data with CR line ends.
    const QString notes = writeFile(dir.path(), "readme.txt", "ONE\nTWO\n");
    // The events keep a pointer to this object and don't own it, so it has to outlive both of
    // them.
    QMimeData drop;
    drop.setUrls({QUrl::fromLocalFile(notes)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &drop, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &dropped);
    QCOMPARE(fileOf(path, "README.TXT"), QByteArray("ONE\rTWO\r"));

    // The same name again: replaced only after a yes.
    dialogs.chosen = writeFile(dir.path(), "NEW.BIN", machineCode(10));
    dialog.findChild<QPushButton*>("AddButton")->click();
    QCOMPARE(dialogs.questions, QStringList{"NEW.BIN is on the disk already. Replace it?"});
    QCOMPARE(fileOf(path, "NEW.BIN"), machineCode(5000));
    dialogs.yes = true;
    dialog.findChild<QPushButton*>("AddButton")->click();
    QCOMPARE(fileOf(path, "NEW.BIN"), machineCode(10));

    select(dialog, "NEW.BIN");
    // Typed in lower case and stored as LOADER.BIN. The record below reads title, prompt, then the
    // old name offered as the starting text.
    dialogs.typedText = "loader.bin";
    dialog.findChild<QPushButton*>("RenameButton")->click();
    QCOMPARE(dialogs.asked,
             QStringList{"Rename NEW.BIN | New name (8 letters, a dot, 3 more): | NEW.BIN"});
    QCOMPARE(fileOf(path, "LOADER.BIN"), machineCode(10));
    // Finding the new name in the table also depends on the table having been filled again after
    // the rename.
    select(dialog, "LOADER.BIN");
    dialog.findChild<QPushButton*>("DeleteButton")->click();
    // The image lists files in directory order, the table by name, so the same four files are
    // expected in two orders.
    QCOMPARE(fileNames(path), QStringList({"HELLO.BAS", "GAME.BIN", "NOTES.TXT", "README.TXT"}));
    QCOMPARE(column(dialog.table(), 0),
             QStringList({"GAME.BIN", "HELLO.BAS", "NOTES.TXT", "README.TXT"}));
    QCOMPARE(dialogs.errors, QStringList());
    QCOMPARE(readImageContents(path).listing.damaged, false);
    // No working copy may stay behind in the image's folder. Names that start with a dot count as
    // hidden on Unix, so the listing has to ask for hidden files too.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Hidden | QDir::Files).filter(".halvex-edit"),
             QStringList());
}

// A disk in a drive, an OS-9 disk, a damaged one: the write buttons are off and say why;
// a write asked for all the same is refused in those words and the image stays as it was.
void TestDiskDialogs::filesRefused_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("inDrive");
    QTest::addColumn<QString>("reason"); // how the tooltip and the refusal start
    QTest::newRow("in a drive") << decbWithFiles().bytes << true << QString(kEjectFirst);
    QTest::newRow("OS-9") << os9WithFiles().bytes << false
                          << QString("OS-9 disks are read-only here");
    // A copy of the good disk with one table entry changed, so two files claim the same granule
    // and a write could spoil either of them.
    DecbDisk crossed = decbWithFiles();
    crossed.fat(3) = 1; // NOTES.TXT runs into GAME.BIN's granules
    QTest::newRow("damaged") << crossed.bytes << false << QString("The disk is damaged");
}

void TestDiskDialogs::filesRefused()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, inDrive);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "disk.dsk", image);
    RecordingDialogs dialogs;
    // With yes as the answer to any question, the delete can't be stopped by a declined prompt;
    // the refusal has to come from the check on the disk.
    dialogs.yes = true;
    TDiskContentsDialog dialog(path, readImageContents(path));
    dialog.enableFiles(&dialogs, [inDrive] { return inDrive; });
    dialog.table()->selectRow(dialog.table()->rowCount() - 1); // a file, not a directory
    for (const char* name : {"AddButton", "RenameButton", "DeleteButton"}) {
        auto* button = dialog.findChild<QPushButton*>(name);
        QVERIFY2(!button->isEnabled(), name);
        QVERIFY2(button->toolTip().startsWith(reason), qPrintable(button->toolTip()));
    }
    // Reading stays possible in all three cases, the damaged disk included.
    QVERIFY(dialog.findChild<QPushButton*>("ViewButton")->isEnabled());
    // Called directly, because a disabled button ignores clicks. This shows that the methods check
    // for themselves and don't rely on the buttons being off; each call adds one error.
    dialog.deleteFile(dialog.selectedName());
    dialog.addFiles({writeFile(dir.path(), "x.bin", "x")});
    QCOMPARE(dialogs.errors.size(), 2);
    QVERIFY2(dialogs.errors[0].startsWith(reason), qPrintable(dialogs.errors[0]));
    // Compared byte for byte with the image as first written.
    QCOMPARE(readFile(path), image);
}

// "Files of an image…" opens the contents of a file that no drive holds, where files are
// written; "Contents…" of the drive's own disk only reads them.
void TestDiskDialogs::filesOfAnImage()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "files.dsk", decbWithFiles().bytes);
    RecordingDialogs dialogs;
    // The answer to the box that asks which image to open.
    dialogs.chosen = path;
    TVDrivePanel panel;
    panel.setDialogs(&dialogs);
    panel.setDiskPathSource([] { return QString(); });
    auto* action = panel.findChild<QAction*>("FilesOfImageAction");
    QVERIFY(action && action->isEnabled());
    action->trigger();
    // The dialog is a child of the panel and trigger() returns while it exists, so the test can
    // look it up and inspect it.
    auto* dialog = panel.findChild<TDiskContentsDialog*>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("Contents of files.dsk"));
    QVERIFY(dialog->findChild<QPushButton*>("AddButton")->isEnabled());
    // Deleted before the next one opens, or findChild() could return this old dialog instead.
    delete dialog;

    // Now the same file is the drive's own disk, and the Add button that was on before must be off
    // and tell the user to eject first.
    panel.setDiskPathSource([path] { return path; });
    panel.setFaceVisible(true);
    panel.showContents();
    dialog = panel.findChild<TDiskContentsDialog*>();
    QVERIFY(dialog);
    QCOMPARE(dialog->findChild<QPushButton*>("AddButton")->toolTip(), QString(kEjectFirst));
    QVERIFY(!dialog->findChild<QPushButton*>("AddButton")->isEnabled());
    delete dialog;
}

// Supplies main() with a QApplication, which the widgets need. The .moc include below is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestDiskDialogs)
#include "tst_diskdialogs.moc"
