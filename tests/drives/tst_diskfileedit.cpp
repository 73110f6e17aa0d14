// The rewrite of an image whose files are edited: what it keeps, what it refuses, and that
// a refusal or an image replaced meanwhile leaves every file as it was.
#include "Fakes.h"
#include "FileFixtures.h"

#include "drives/formats/DiskFileEdit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

namespace {

// The filter matches the mark anywhere in a name, and QDir::Hidden is needed because a name that
// starts with a dot is hidden on Unix. An empty list therefore means that the edit left no working
// file in dir.
QStringList leftovers(const QString& dir)
{
    return QDir(dir).entryList(QDir::Hidden | QDir::Files).filter(".halvex-edit");
}

// A small edit that fits on a blank disk, so where a test expects it to be refused the cause is
// the image file, not the editor.
EditResult addOne(DiskBasicEditor& editor)
{
    return editor.add("NEW.BIN", machineCode(100), DecbKind{2, false}, false);
}

} // namespace

class TestDiskFileEdit : public QObject {
    Q_OBJECT
private slots:
    void cocoLineEnds_data();
    void cocoLineEnds();
    void sizeBound_data();
    void sizeBound();
    void refusalsLeaveTheImage();
    void imageReplacedMeanwhile();
};

void TestDiskFileEdit::cocoLineEnds_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("LF") << QByteArray("A\nB\n") << QByteArray("A\rB\r");
    QTest::newRow("CR LF") << QByteArray("A\r\nB\r\n") << QByteArray("A\rB\r");
    QTest::newRow("CR") << QByteArray("A\rB\r") << QByteArray("A\rB\r");
    QTest::newRow("empty lines") << QByteArray("\n\r\n\n") << QByteArray("\r\r\r");
    QTest::newRow("CR at the end") << QByteArray("A\r") << QByteArray("A\r");
    // A CR with an LF right after it is one line end; in the reverse order they are two, so the
    // empty line between them survives.
    QTest::newRow("LF CR") << QByteArray("A\n\rB") << QByteArray("A\r\rB");
}

void TestDiskFileEdit::cocoLineEnds()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    // Qualified, because the test slot of the same name hides the function under test.
    QCOMPARE(halvex::cocoLineEnds(in), out);
}

// Images up to 80 tracks (after a header) are edited; one sector more is refused unread.
void TestDiskFileEdit::sizeBound_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("sectors");
    QTest::addColumn<bool>("edited");
    QTest::newRow("80 tracks") << QByteArray() << 80 * 18 << true;
    QTest::newRow("80 tracks and a sector") << QByteArray() << 80 * 18 + 1 << false;
    // The one-byte header makes the file 368641 bytes, more than 80 * 18 * 256 = 368640, and it is
    // still edited: the bound counts the sectors after the header.
    QTest::newRow("JVC header, 80 tracks") << bytes({18}) << 80 * 18 << true;
    QTest::newRow("JVC header, 80 tracks and a sector") << bytes({18}) << 80 * 18 + 1 << false;
}

void TestDiskFileEdit::sizeBound()
{
    QFETCH(QByteArray, header);
    QFETCH(int, sectors);
    QFETCH(bool, edited);
    QTemporaryDir dir;
    // The member call binds before the +, so the padding counts sectors without the header. The
    // blank disk stays at the start and 0xFF fills the rest.
    const QByteArray image =
        header + makeBlankDiskBasic().leftJustified(qsizetype(sectors) * 256, char(0xFF));
    const QString path = writeFile(dir.path(), "big.dsk", image);
    const EditResult result = editImageFile(path, addOne);
    QCOMPARE(result.ok(), edited);
    if (edited) {
        const QByteArray after = readFile(path);
        QCOMPARE(after.size(), image.size());
        QVERIFY(after.startsWith(header));
        QVERIFY(after != image);
    } else {
        QCOMPARE(result.kind, EditResult::ReadOnly);
        QCOMPARE(readFile(path), image);
    }
    QCOMPARE(leftovers(dir.path()), QStringList());
}

// A refused edit, a read-only file, a file that is not there: nothing written, nothing left.
void TestDiskFileEdit::refusalsLeaveTheImage()
{
    QTemporaryDir dir;
    const QByteArray image = decbWithFiles().bytes;
    const QString path = writeFile(dir.path(), "files.dsk", image);
    EditResult r = editImageFile(path, [](DiskBasicEditor& e) { return e.remove("NONE.BIN"); });
    QCOMPARE(r.kind, EditResult::NotFound);
    r = editImageFile(path, [](DiskBasicEditor& e) {
        // 65 * 2304 bytes need at least 65 of the disk's 68 granules, and the fixture's files
        // already hold some.
        return e.add("HUGE.BIN", machineCode(65 * 2304), DecbKind{2, false}, false);
    });
    QCOMPARE(r.kind, EditResult::NoRoom);
    // Done after the two refusals by the editor, so that those are met on a writable file. The one
    // comparison of the bytes below then covers the three refusals.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup);
    r = editImageFile(path, addOne);
    QCOMPARE(r.kind, EditResult::ReadOnly);
    QCOMPARE(readFile(path), image);
    r = editImageFile(dir.path() + "/gone.dsk", addOne);
    QVERIFY(!r.ok());
    QVERIFY(!QFile::exists(dir.path() + "/gone.dsk"));
    QCOMPARE(leftovers(dir.path()), QStringList());
}

// The image is replaced by another file while the edit runs: the edit is not written over it.
void TestDiskFileEdit::imageReplacedMeanwhile()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "files.dsk", decbWithFiles().bytes);
    const QByteArray other = makeBlankDiskBasic();
    const QString swap = writeFile(dir.path(), "other.dsk", other);
    // The old file is removed first because QFile::rename does not overwrite. The callback still
    // returns addOne's result, so the failure has to come from editImageFile seeing that the path
    // now holds another file.
    const EditResult r = editImageFile(path, [&](DiskBasicEditor& e) {
        QFile::remove(path);
        QFile::rename(swap, path);
        return addOne(e);
    });
    QCOMPARE(r.kind, EditResult::Damaged);
    QVERIFY2(r.text.contains("changed"), qPrintable(r.text));
    QCOMPARE(readFile(path), other);
    QCOMPARE(leftovers(dir.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestDiskFileEdit)
#include "tst_diskfileedit.moc"
