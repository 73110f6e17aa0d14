/*
 * Writes image files to a temporary folder and checks what readImageContents finds in them, then
 * lets createDiskImage make new ones and reads them back. Both report failure as text: an empty
 * string means success. For reading, that covers the recognised header, the format and the number
 * of files and sectors. For creating, it covers the exact bytes, the refusal to touch an existing
 * name and the absence of leftovers after a failed write. Each test has a folder of its own, which
 * is removed when the test ends.
 */
#include "DiskFixtures.h"
#include "Fakes.h"
#include "FileSizeLimit.h"

#include "drives/formats/DiskImageFile.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvex;
using namespace halvex::test;

// Needed for the enum to serve as a column in create_data.
Q_DECLARE_METATYPE(halvex::NewDiskFormat)

// Image files read for their contents through a descriptor of their own, and new disks
// made as files.
class TestDiskImageFile : public QObject {
    Q_OBJECT
private slots:
    void contents_data();
    void contents();
    void contentsOfWhatIsNoImage();
    void create_data();
    void create();
    void createNeverReplaces();
    void createOnFullFileSystem();
};

void TestDiskImageFile::contents_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("sectors");

    DecbDisk decb;
    decb.entry(0, "HELLO", "BAS", 0, false, 0, 10);
    decb.chain({0}, 1);
    QTest::newRow("raw decb") << decb.bytes << "decb"
                              << "" << 1 << 630;
    // The two header bytes come before the first sector. If they were not skipped, all sectors
    // would be shifted and the directory not found.
    QTest::newRow("jvc decb") << bytes({18, 1}) + decb.bytes << "decb"
                              << "JVC header, 2 bytes" << 1 << 630;
    Os9Disk os9;
    // "dk" and ten more bytes make the twelve that the header gives as its own length, low byte
    // first. The sectors start right behind it.
    QByteArray vdk = "dk" + bytes({12, 0, 0x10, 0x10, 'P', 0, 35, 1, 0, 0});
    QTest::newRow("vdk os9") << vdk + os9.bytes << "os9"
                             << "VDK header, 12 bytes" << 0 << 630;
    // 300 bytes are one full sector and 44 bytes of a second, and the part sector counts: 2.
    QTest::newRow("300 bytes") << QByteArray(300, 'x') << "unknown"
                               << "" << 0 << 2;
    QTest::newRow("empty") << QByteArray() << "unknown"
                           << "" << 0 << 0;
    // Refused for the drive: not listed either.
    QTest::newRow("512-byte jvc") << bytes({9, 1, 2}) + decb.bytes << "unknown"
                                  << "JVC header, 3 bytes" << 0 << 630;
}

void TestDiskImageFile::contents()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, format);
    QFETCH(QString, header);
    QFETCH(int, files);
    QFETCH(int, sectors);
    QTemporaryDir dir;
    const ImageContents c = readImageContents(writeFile(dir.path(), "a.dsk", bytes));
    // A file of unknown format is still read without an error. Errors are for files that cannot be
    // read as an image at all, such as a missing one.
    QCOMPARE(c.error, QString());
    QCOMPARE(formatKey(c.listing.format), format);
    QCOMPARE(c.header.description(), header);
    QCOMPARE(c.listing.files.size(), files);
    QCOMPARE(c.listing.sectors, sectors);
    QVERIFY(!c.listing.damaged);
}

void TestDiskImageFile::contentsOfWhatIsNoImage()
{
    QTemporaryDir dir;
    QVERIFY(!readImageContents(dir.path() + "/missing.dsk").error.isEmpty());
    QVERIFY(!readImageContents(dir.path()).error.isEmpty()); // a folder
}

void TestDiskImageFile::create_data()
{
    QTest::addColumn<NewDiskFormat>("format");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << NewDiskFormat::Empty << QByteArray();
    // Expects the same bytes that makeBlankDiskBasic returns. Their content is not checked here,
    // only that they reach the file unchanged.
    QTest::newRow("decb") << NewDiskFormat::DiskBasic << makeBlankDiskBasic();
}

void TestDiskImageFile::create()
{
    QFETCH(NewDiskFormat, format);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString path = dir.path() + "/new.dsk";
    QCOMPARE(createDiskImage(path, format), QString());
    QCOMPARE(readFile(path), expected);
    // With a missing parent folder the call has to fail with a message and not create the folders
    // on the way.
    QVERIFY(!createDiskImage(dir.path() + "/no/such/folder.dsk", format).isEmpty());
}

void TestDiskImageFile::createNeverReplaces()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "old.dsk", "keep me");
    QVERIFY(!createDiskImage(path, NewDiskFormat::DiskBasic).isEmpty());
    QCOMPARE(readFile(path), QByteArray("keep me"));
    // Nor through a link that points at a file or at nothing yet.
    QVERIFY(QFile::link(path, dir.path() + "/link.dsk"));
    QVERIFY(!createDiskImage(dir.path() + "/link.dsk", NewDiskFormat::Empty).isEmpty());
    // A dangling link looks like a free name to a check that follows links. Writing through it
    // would create the target, so the target must still be missing afterwards.
    QVERIFY(QFile::link(dir.path() + "/target.dsk", dir.path() + "/dangling.dsk"));
    QVERIFY(!createDiskImage(dir.path() + "/dangling.dsk", NewDiskFormat::DiskBasic).isEmpty());
    QVERIFY(!QFileInfo::exists(dir.path() + "/target.dsk"));
    QCOMPARE(readFile(path), QByteArray("keep me"));
}

void TestDiskImageFile::createOnFullFileSystem()
{
    // A file-size limit stands in for a full file system: the write fails partway.
    QTemporaryDir dir;
    const QString path = dir.path() + "/full.dsk";
    // The limit of 100000 bytes lies below the 161280 of a blank disk, so the write starts and
    // then fails. The function returns 1 if createDiskImage claims success, so a status of 0 means
    // that the failure was reported.
    QCOMPARE(exitStatusUnderFileSizeLimit(
                 100000,
                 [&] { return createDiskImage(path, NewDiskFormat::DiskBasic).isEmpty() ? 1 : 0; }),
             0);
    QVERIFY(!QFileInfo::exists(path));
    // Also catches a temporary file under another name. QDir::System adds broken links and special
    // files, which the listing would otherwise leave out.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList());
}

QTEST_GUILESS_MAIN(TestDiskImageFile)
#include "tst_diskimagefile.moc"
