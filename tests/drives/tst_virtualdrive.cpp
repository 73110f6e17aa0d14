/*
 * Runs TVDrive against real files in temporary folders and checks three things: the bytes left on
 * disk, the result codes (0 done, 1 refused) and the calls the drive makes on its view.
 * RecordingDriveView logs those calls as text in order, so a test clears the list just before the
 * step it is about and then compares the sequence. Files are prepared and read back outside the
 * drive, so that an error in its own reading cannot hide one in its writing. State that belongs to
 * the whole process, such as the current folder or the file size limit, is restored or confined to
 * a child process.
 */
#include "Fakes.h"
#include "FilePermissions.h"
#include "FileSizeLimit.h"
#include "drives/VirtualDrive.h"
#include "platform/NativePath.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace halvex;
using namespace halvex::test;

namespace {
// Copies the 256 bytes, so the result stays valid when the caller reuses the buffer for the next
// read.
QByteArray sectorOf(const uint8_t* b)
{
    return QByteArray(reinterpret_cast<const char*>(b), 256);
}
// Byte i is (i * 31 + seed) modulo 256, so seed 3 gives 3, 34, 65 and so on. As 31 is odd, the 256
// bytes of a sector all differ, and the sequence starts over at each multiple of 256.
QByteArray pattern(int n, int seed)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(char((i * 31 + seed) & 0xFF));
    return out;
}
// The names in a folder given by its bytes, "." and ".." left out.
QList<QByteArray> entriesOf(const QByteArray& folder)
{
    // Goes through readdir instead of QDir so that names that are not valid UTF-8 come back byte
    // for byte. A folder that cannot be opened gives an empty list.
    QList<QByteArray> names;
    if (DIR* d = ::opendir(folder.constData())) {
        while (const dirent* e = ::readdir(d))
            if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
                names << QByteArray(e->d_name);
        ::closedir(d);
    }
    return names;
}
} // namespace

// The drive logic against real files: sector access, insert/swap/eject and the sharing rule.
class TestVirtualDrive : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void writeBeyondEndLengthensFile();
    void hugeOffsetsOnSparseFile_data();
    void hugeOffsetsOnSparseFile();
    void pathBytesRoundTrip();
    void nonUtf8AndLongPathsOpenThatFile_data();
    void nonUtf8AndLongPathsOpenThatFile();
    void fileSizeLimit_data();
    void fileSizeLimit();
    void emptyDriveRefusesAccess();
    void insertSwapEjectViewCalls();
    void failures_data();
    void failures();
    void createsMissingImage();
    void sectorSize_data();
    void sectorSize();
    void insertClick();
    void operatorWriteProtect();
    void readOnlyImage_data();
    void readOnlyImage();
    void insertByDescriptor_data();
    void insertByDescriptor();
};

void TestVirtualDrive::reads_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("lsn");
    QTest::addColumn<int>("fileBytes"); // bytes of the sector that come from the file
    QTest::newRow("empty image") << 0 << 0 << 0;
    QTest::newRow("empty image far lsn") << 0 << 99 << 0;
    QTest::newRow("300 bytes lsn 0") << 300 << 0 << 256;
    // Sector 1 starts at byte 256, so 300 - 256 = 44 bytes of it come from the file.
    QTest::newRow("300 bytes lsn 1 short") << 300 << 1 << 44;
    QTest::newRow("300 bytes lsn 2") << 300 << 2 << 0;
}

void TestVirtualDrive::reads()
{
    QFETCH(int, fileSize);
    QFETCH(int, lsn);
    QFETCH(int, fileBytes);
    QTemporaryDir dir;
    const QByteArray content = pattern(fileSize, 3);
    TVDrive drive;
    drive.SetDiskPath(writeFile(dir.path(), "a.dsk", content));
    uint8_t buffer[256];
    memset(buffer, 0x5A, sizeof buffer); // what the caller put there
    QCOMPARE(drive.ReadSector(uint32_t(lsn), buffer), 0);
    const QByteArray got = sectorOf(buffer);
    // All of these reads succeed, but the end of the file shows in two ways. A sector wholly past
    // the end is filled with 0xFF. A sector cut short by the end gets just the bytes the file has,
    // and the rest of the caller's buffer keeps its 0x5A.
    if (fileBytes == 0) {
        QCOMPARE(got, QByteArray(256, char(0xFF)));
    } else {
        QCOMPARE(got.left(fileBytes), content.mid(lsn * 256, fileBytes));
        QCOMPARE(got.mid(fileBytes), QByteArray(256 - fileBytes, 0x5A));
    }
}

void TestVirtualDrive::writeBeyondEndLengthensFile()
{
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "a.dsk", {});
    TVDrive drive;
    drive.SetDiskPath(path);
    const QByteArray data = pattern(256, 9);
    QCOMPARE(drive.WriteSector(10, byteSpan(data)), 0);
    // Sector 10 starts at 2560 and ends at 2816, which becomes the new length.
    QCOMPARE(QFileInfo(path).size(), 2816);
    uint8_t buffer[256];
    // The gap below the written sector now belongs to the file and reads as zeros. Sector 11 is
    // still past the end and gives 0xFF, so the two fill values tell a gap from the end.
    for (uint32_t lsn = 0; lsn < 10; ++lsn) {
        QCOMPARE(drive.ReadSector(lsn, buffer), 0);
        QCOMPARE(sectorOf(buffer), QByteArray(256, 0));
    }
    drive.ReadSector(10, buffer);
    QCOMPARE(sectorOf(buffer), data);
    drive.ReadSector(11, buffer);
    QCOMPARE(sectorOf(buffer), QByteArray(256, char(0xFF)));
}

void TestVirtualDrive::hugeOffsetsOnSparseFile_data()
{
    QTest::addColumn<uint>("lsn");
    QTest::addColumn<qint64>("offset");
    // Offsets that break 32-bit arithmetic. 8388608 * 256 is 2^31, one more than a signed 32-bit
    // value holds. 16777215 is 2^24 - 1; its sector starts at 2^32 - 256 and ends at exactly 2^32,
    // a length that no longer fits in 32 unsigned bits.
    QTest::newRow("2 GiB") << 8388608u << Q_INT64_C(2147483648);
    QTest::newRow("last lsn") << 16777215u << Q_INT64_C(4294967040);
}

void TestVirtualDrive::hugeOffsetsOnSparseFile()
{
    QFETCH(uint, lsn);
    QFETCH(qint64, offset);
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "big.dsk", {});
    TVDrive drive;
    drive.SetDiskPath(path);
    const QByteArray data = pattern(256, 1);
    QCOMPARE(drive.WriteSector(lsn, byteSpan(data)), 0);
    QCOMPARE(QFileInfo(path).size(), offset + 256);
    // Looks at the offset through QFile first. If the drive wrote and read at the same wrong
    // place, its own read alone would still match.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.seek(offset));
    QCOMPARE(f.read(256), data);
    uint8_t buffer[256] = {};
    QCOMPARE(drive.ReadSector(lsn, buffer), 0);
    QCOMPARE(sectorOf(buffer), data);
}

// Any bytes come back from their path form; text is plain UTF-8.
void TestVirtualDrive::pathBytesRoundTrip()
{
    // A fixed seed gives the same byte strings on each run, so a failing round can be repeated.
    // Lengths run from 0 to 39, which includes the empty path.
    quint32 seed = 1;
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes;
        const int length = round % 40;
        for (int i = 0; i < length; ++i) {
            // The unsigned product wraps on overflow, which is well defined. The byte is taken
            // from bits 16 to 23, as the low bits of such a generator repeat quickly.
            seed = seed * 1103515245 + 12345;
            bytes.append(char(seed >> 16));
        }
        QCOMPARE(nativePath(pathFromNative(bytes)), bytes);
    }
    const QString text = QString::fromUtf8("/d\u00e9mo/\U0001F600/\u00e9");
    QCOMPARE(nativePath(text), text.toUtf8());
    QCOMPARE(pathFromNative(text.toUtf8()), text);
    // The lone byte E9 is not valid UTF-8, yet it takes one character of its own: four for "/caf"
    // and one for the byte.
    QCOMPARE(pathFromNative("/caf\xe9").size(), 5);
}

void TestVirtualDrive::nonUtf8AndLongPathsOpenThatFile_data()
{
    QTest::addColumn<QByteArray>("relative"); // below the test folder
    QTest::newRow("latin-1") << QByteArray("caf\xe9.dsk");
    // U+1F4BE: its low surrogate, DCBE, looks like the escape of byte 0xBE on its own.
    QTest::newRow("emoji, outside the BMP") << QByteArray("\xf0\x9f\x92\xbe.dsk");
    // Each round adds 202 bytes, so the loop ends after 15 rounds with 3030. Every folder name is
    // 201 bytes, below the usual limit of 255 for one name, so only the whole path is long.
    QByteArray deep;
    while (deep.size() < 3000)
        deep += QByteArray(200, 'd') + "\xe9/";
    QTest::newRow("3000 bytes") << deep + "image.dsk";
}

// The path names exactly those bytes: the image is served and no other file is made.
void TestVirtualDrive::nonUtf8AndLongPathsOpenThatFile()
{
    QFETCH(QByteArray, relative);
    QTemporaryDir dir;
    const QByteArray full = QFile::encodeName(dir.path()) + "/" + relative;
    const QByteArray folder = full.left(full.lastIndexOf('/'));
    // Makes the folders from the top down, one per slash after the test folder, because mkdir does
    // not create missing parents. When no slash is left, the index is -1: the full folder is made
    // and the loop ends. For a plain file name that folder is the test folder itself, and mkdir's
    // error for an existing folder is ignored.
    for (qsizetype at = folder.indexOf('/', QFile::encodeName(dir.path()).size() + 1);;
         at = folder.indexOf('/', at + 1)) {
        ::mkdir((at < 0 ? folder : folder.left(at)).constData(), 0700);
        if (at < 0)
            break;
    }
    const QByteArray content = pattern(768, 11);
    const int fd = ::open(full.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    ::close(fd);

    TVDrive drive;
    drive.SetDiskPath(pathFromNative(full));
    QVERIFY(drive.isLoaded());
    QCOMPARE(nativePath(drive.DiskPath()), full);
    uint8_t buffer[256];
    QCOMPARE(drive.ReadSector(2, buffer), 0);
    QCOMPARE(sectorOf(buffer), content.mid(512, 256));
    // Being loaded is not proof enough, since the drive creates an image that does not exist. Had
    // it changed a byte of the name, a second file would show up here.
    QCOMPARE(entriesOf(folder), QList<QByteArray>{full.mid(folder.size() + 1)});
}

void TestVirtualDrive::fileSizeLimit_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<int>("lsn");
    QTest::addColumn<int>("limit"); // RLIMIT_FSIZE in bytes
    QTest::addColumn<int>("result");
    QTest::newRow("inside the file") << 768 << 1 << 1000 << 0;
    QTest::newRow("up to the limit") << 768 << 2 << 1024 << 0;
    QTest::newRow("crosses the limit") << 768 << 3 << 1000 << 1;
    QTest::newRow("starts beyond the limit") << 768 << 5 << 1000 << 1;
    // Sector 3 covers bytes 768 to 1023, and 132 of them are already in the file. A plain write
    // would store the 232 bytes up to the limit of 1000 and so damage the old data, which the test
    // expects to find intact.
    QTest::newRow("short last sector crosses") << 900 << 3 << 1000 << 1;
    QTest::newRow("empty image crosses") << 0 << 0 << 100 << 1;
}

// A write that crosses RLIMIT_FSIZE is refused (EFBIG, SIGXFSZ ignored as main() does)
// and leaves the image as it was: former length, former bytes. Run in a child process,
// which takes the limit and the ignored signal.
void TestVirtualDrive::fileSizeLimit()
{
    QFETCH(int, fileSize);
    QFETCH(int, lsn);
    QFETCH(int, limit);
    QFETCH(int, result);
    QTemporaryDir dir;
    const QByteArray content = pattern(fileSize, 5);
    const QString path = writeFile(dir.path(), "a.dsk", content);
    const QByteArray data = pattern(256, 77);

    // The lambda's return value arrives as the child's exit status. 101 stands apart from the
    // drive's own 0 and 1, so a failed insert is not taken for a refused write.
    const int status = exitStatusUnderFileSizeLimit(rlim_t(limit), [&] {
        TVDrive drive;
        drive.SetDiskPath(path);
        if (!drive.isLoaded())
            return 101;
        return drive.WriteSector(uint32_t(lsn), byteSpan(data));
    });
    QCOMPARE(status, result);
    const QByteArray after = readFile(path);
    if (result == 0) {
        QByteArray expected = content;
        // The expected image is the old one, lengthened with zeros if the sector ends past it,
        // with the sector then put in place. For sector 1 that replaces bytes 256 to 511.
        const int end = (lsn + 1) * 256;
        if (expected.size() < end)
            expected.append(QByteArray(end - expected.size(), 0));
        expected.replace(lsn * 256, 256, data);
        QCOMPARE(after, expected);
    } else {
        QCOMPARE(after.size(), content.size());
        QCOMPARE(after, content);
    }
}

void TestVirtualDrive::emptyDriveRefusesAccess()
{
    RecordingDriveView view;
    TVDrive drive(&view);
    // Creating the drive already reports its number to the view, so that call is dropped first.
    view.calls.clear();
    uint8_t buffer[256];
    memset(buffer, 0x33, sizeof buffer);
    QCOMPARE(drive.ReadSector(0, buffer), 1);
    QCOMPARE(drive.WriteSector(0, buffer), 1);
    QCOMPARE(sectorOf(buffer), QByteArray(256, 0x33));
    drive.EjectDisk();
    QVERIFY(view.calls.isEmpty()); // no LED, no sound
}

void TestVirtualDrive::insertSwapEjectViewCalls()
{
    QTemporaryDir dir;
    const QString a = writeFile(dir.path(), "a.dsk", pattern(512, 0));
    const QString b = writeFile(dir.path(), "b.os9", {});
    RecordingDriveView view;
    TVDrive drive(&view);
    QCOMPARE(view.calls, QStringList{"num 0"});
    view.calls.clear();

    drive.SetDiskPath(a);
    // The order matters to the view: the green LED comes first, and the sound follows only once
    // the face and the name are shown.
    QCOMPARE(view.calls, (QStringList{"green 100", "face on", "name a.dsk", "name on", "green 1000",
                                      "sound INSERT"}));
    view.calls.clear();
    drive.SetDiskPath(a); // the same path: nothing at all
    QVERIFY(view.calls.isEmpty());

    // Writes back the bytes just read, so the image must still equal its first content at the end
    // of the test.
    uint8_t buffer[256] = {};
    drive.ReadSector(0, buffer);
    drive.WriteSector(0, buffer);
    QCOMPARE(view.calls, (QStringList{"green 100", "red 100"}));
    view.calls.clear();

    drive.SetDiskPath(b); // swap
    // A swap is a full eject of the old disk followed by the same calls as a first insert. An
    // empty path, used further down, stops after the eject part.
    QCOMPARE(view.calls, (QStringList{"sound EJECT", "name off", "face off", "green 100", "face on",
                                      "name b.os9", "name on", "green 1000", "sound INSERT"}));
    QCOMPARE(drive.DiskPath(), b);
    view.calls.clear();

    drive.SetDiskPath(QString());
    QCOMPARE(view.calls, (QStringList{"sound EJECT", "name off", "face off"}));
    QCOMPARE(drive.DiskPath(), QString());
    QVERIFY(!drive.isLoaded());
    QCOMPARE(readFile(a), pattern(512, 0)); // the sector read was written back unchanged
}

void TestVirtualDrive::failures_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing folder") << "missing"
                                    << "No such file or directory";
    // The drive's own wording, shared by both lock cases. The reasons in the other rows are the
    // system's error texts.
    const QString inUse = "The file is in use by another program or by another drive.";
    QTest::newRow("locked by another program") << "locked" << inUse;
    QTest::newRow("mounted in another drive") << "other drive" << inUse;
    QTest::newRow("a folder") << "folder"
                              << "Is a directory";
}

void TestVirtualDrive::failures()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QByteArray content = pattern(1000, 5);
    QString path = writeFile(dir.path(), "held.dsk", content);
    int lockFd = -1;
    TVDrive other;
    if (how == "missing") {
        path = dir.path() + "/no/such/folder/x.dsk";
    } else if (how == "locked") {
        // A flock lock belongs to the open file description, not to the process. A second open in
        // this same process therefore conflicts with the drive just as another program's would.
        lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        QCOMPARE(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    } else if (how == "other drive") {
        other.SetDiskPath(path);
        QVERIFY(other.isLoaded());
    } else if (how == "folder") {
        path = dir.path();
    }

    // Given relative to the current folder where it can be, the path is reported absolute.
    const QString old = QDir::currentPath();
    // A bare file name is given when the parent folder can be entered. In the "missing" case
    // setCurrent fails and the absolute path is used as it is.
    QString given = path;
    if (QDir::setCurrent(QFileInfo(path).absolutePath()))
        given = QFileInfo(path).fileName();

    RecordingDriveView view;
    TVDrive drive(&view);
    view.calls.clear();
    drive.SetDiskPath(given);
    // The current folder is shared by the whole process. It is restored before the comparisons,
    // because a failing one returns from the test at once.
    QDir::setCurrent(old);

    const QString absolute = QFileInfo(path).absoluteFilePath();
    // The green LED lights before the file is tried, so it shows even on failure. No face, name or
    // sound may follow.
    QCOMPARE(view.calls,
             (QStringList{"green 100",
                          QString("message Cannot create file \"%1\". %2").arg(absolute, reason)}));
    QVERIFY(!drive.isLoaded());
    QCOMPARE(drive.DiskPath(), QString());
    // In the two cases left out, path no longer names the prepared image. The lock is advisory, so
    // the file can be read here while it is still held.
    if (how != "missing" && how != "folder")
        QCOMPARE(readFile(path), content); // never emptied or touched
    if (lockFd >= 0)
        ::close(lockFd);
}

void TestVirtualDrive::createsMissingImage()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/new.dsk";
    TVDrive drive;
    drive.SetDiskPath(path);
    QVERIFY(drive.isLoaded());
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
    // The created image is held: a second drive cannot mount it.
    TVDrive second;
    second.SetDiskPath(path);
    QVERIFY(!second.isLoaded());
    // Other letter case is another path: eject and insert again.
    RecordingDriveView view;
    TVDrive third(&view);
    const QString upper = writeFile(dir.path(), "NEW.DSK", {});
    third.SetDiskPath(upper);
    view.calls.clear();
    // Differs from the mounted NEW.DSK only in letter case. Had the drive ignored case, this would
    // count as the same path and cause no calls.
    third.SetDiskPath(dir.path() + "/NEW.dsk");
    QCOMPARE(view.calls.first(), QString("sound EJECT"));
}

void TestVirtualDrive::sectorSize_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("stored");
    // Sizes are rounded down to a multiple of 256 and kept between 256 and 2048. So 700 becomes
    // 512 and 2047 becomes 1792 (7 * 256), while 100 and -5 are raised to 256.
    QTest::newRow("100") << 100 << 256;
    QTest::newRow("700") << 700 << 512;
    QTest::newRow("2047") << 2047 << 1792;
    QTest::newRow("3000") << 3000 << 2048;
    QTest::newRow("-5") << -5 << 256;
}

void TestVirtualDrive::sectorSize()
{
    QFETCH(int, requested);
    QFETCH(int, stored);
    TVDrive drive;
    QCOMPARE(drive.SectorSize(), 256);
    drive.SetSectorSize(requested);
    QCOMPARE(drive.SectorSize(), stored);

    // The sector handlers pass 256-byte buffers: a larger sector is refused, never overrun.
    QTemporaryDir dir;
    // 4096 bytes hold sector 1 even at the largest size, where it covers 2048 to 4095. A refusal
    // is thus due to the sector size and not to the end of the file.
    const QByteArray image(4096, 'i');
    const QString path = writeFile(dir.path(), "big.dsk", image);
    drive.SetDiskPath(path);
    const int done = stored == 256 ? 0 : 1;
    std::array<uint8_t, 256> buffer;
    buffer.fill(0x5A);
    QCOMPARE(drive.ReadSector(1, buffer), done);
    // The last byte of the buffer shows which case happened: 'i' if the sector was read in full,
    // the old 0x5A if the read was refused.
    QCOMPARE(buffer[255], done == 0 ? uint8_t('i') : uint8_t(0x5A));
    buffer.fill(0x01);
    QCOMPARE(drive.WriteSector(1, buffer), done);
    QByteArray expected = image;
    if (done == 0)
        expected.replace(256, 256, QByteArray(256, 0x01));
    QCOMPARE(readFile(path), expected);
}

void TestVirtualDrive::insertClick()
{
    QTemporaryDir dir;
    RecordingDriveView view;
    TVDrive drive(&view);
    drive.SetDriveNum(3);
    view.calls.clear();

    // With no file chosen in the view, the dialog counts as cancelled and the drive stays empty.
    // The recorded text holds the title with the drive number, then the filters.
    drive.InsertAreaClick(); // cancelled
    QCOMPARE(view.calls,
             QStringList{"dialog Select Image for Drive 3 | Disk images (*.dsk *.os9 *.vdk *.jvc "
                         "*.zip);DSK Image (*.dsk);OS9 Image (*.os9);All files (*)"});
    QVERIFY(!drive.isLoaded());

    view.chosen = dir.path() + "/blank.dsk"; // a name that does not exist yet: a blank disk
    drive.InsertAreaClick();
    QVERIFY(drive.isLoaded());
    QCOMPARE(drive.DiskPath(), view.chosen);

    view.calls.clear();
    drive.InsertAreaClick(); // loaded: nothing
    QVERIFY(view.calls.isEmpty());
}

void TestVirtualDrive::operatorWriteProtect()
{
    QTemporaryDir dir;
    const QByteArray content = pattern(1024, 9);
    const QString a = writeFile(dir.path(), "a.dsk", content);
    const QString b = writeFile(dir.path(), "b.dsk", content);
    RecordingDriveView view;
    TVDrive drive(&view);
    drive.SetWriteProtect(true); // an empty drive has no disk to protect
    QVERIFY(!drive.isWriteProtected());

    drive.SetDiskPath(a);
    view.calls.clear();
    drive.SetWriteProtect(true);
    drive.SetWriteProtect(true); // shown once
    QCOMPARE(view.calls, QStringList{"protect on"});
    QVERIFY(drive.isWriteProtected());
    // The two states are separate: isReadOnly() tells of the image file, while isWriteProtected()
    // is also true when the operator alone set the protection.
    QVERIFY(!drive.isReadOnly());

    // Reads as usual; a write lights the red LED, is refused and changes nothing.
    view.calls.clear();
    uint8_t buffer[256];
    QCOMPARE(drive.ReadSector(1, buffer), 0);
    QCOMPARE(sectorOf(buffer), content.mid(256, 256));
    // 0x77 fills the buffer so that a write that slipped through would show in the file. Sector 9
    // would lengthen the 1024-byte image to 2560. The same buffer is written once the protection
    // is lifted, so only the protection can explain the refusal.
    memset(buffer, 0x77, sizeof buffer);
    QCOMPARE(drive.WriteSector(1, buffer), 1);
    QCOMPARE(drive.WriteSector(9, buffer), 1); // beyond the end: not lengthened either
    QCOMPARE(view.calls, (QStringList{"green 100", "red 100", "red 100"}));
    QCOMPARE(readFile(a), content);

    view.calls.clear();
    drive.SetWriteProtect(false);
    QCOMPARE(view.calls, QStringList{"protect off"});
    QCOMPARE(drive.WriteSector(1, buffer), 0);
    QCOMPARE(readFile(a).mid(256, 256), QByteArray(256, 0x77));

    // The protection belongs to the disk: a swap brings in a writable one.
    drive.SetWriteProtect(true);
    view.calls.clear();
    drive.SetDiskPath(b);
    // The protection is lifted as part of the eject, before anything of the new disk is shown.
    QCOMPARE(view.calls.mid(0, 2), (QStringList{"sound EJECT", "protect off"}));
    QVERIFY(!view.calls.contains("protect on"));
    QVERIFY(!drive.isWriteProtected());
    QVERIFY(!drive.WriteProtect());
}

void TestVirtualDrive::readOnlyImage_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("mounted");
    QTest::newRow("0444: write-protected") << 0444 << true;
    QTest::newRow("0000: neither read nor written") << 0000 << false;
}

void TestVirtualDrive::readOnlyImage()
{
    QFETCH(int, mode);
    QFETCH(bool, mounted);
    QTemporaryDir dir;
    const QByteArray content = pattern(700, 3);
    const QString path = writeFile(dir.path(), "pristine.dsk", content);
    // The mode is changed only after the content is written, since writing the file needs the
    // permission taken away here.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    FilePermissionsEnforced enforced;
    // A process with root's rights can ignore the mode bits. The drive would then open the image
    // for writing and the checks below would not apply, so this is tried out first.
    if (!FilePermissionsEnforced::refusesWriting(path))
        QSKIP("this process writes read-only files regardless");

    RecordingDriveView view;
    TVDrive drive(&view);
    view.calls.clear();
    drive.SetDiskPath(path);
    QCOMPARE(drive.isLoaded(), mounted);
    if (!mounted) {
        // Not created either: the box says why it could not be opened.
        QCOMPARE(view.calls.last(),
                 QString("message Cannot create file \"%1\". Permission denied").arg(path));
        return;
    }
    // The view is told of the protection before the name appears, with "read-only" marking that it
    // comes from the file and not from the operator.
    QCOMPARE(view.calls,
             (QStringList{"green 100", "face on", "protect on read-only", "name pristine.dsk",
                          "name on", "green 1000", "sound INSERT"}));
    QVERIFY(drive.isReadOnly());
    QVERIFY(drive.isWriteProtected());

    uint8_t buffer[256];
    QCOMPARE(drive.ReadSector(2, buffer), 0);
    // Sector 2 starts at 512, so only the first 700 - 512 = 188 bytes come from the image.
    QCOMPARE(sectorOf(buffer).left(700 - 512), content.mid(512));
    memset(buffer, 0, sizeof buffer);
    QCOMPARE(drive.WriteSector(0, buffer), 1);
    QCOMPARE(drive.WriteSector(5, buffer), 1);

    // The operator cannot lift it; the choice is kept for the settings file.
    view.calls.clear();
    drive.SetWriteProtect(false);
    QVERIFY(drive.isWriteProtected());
    QVERIFY(view.calls.isEmpty());
    QCOMPARE(drive.WriteSector(0, buffer), 1);

    // Held like any image: a second drive cannot have it.
    TVDrive second;
    // Both drives could only read the file, but the lock is exclusive all the same. flock does not
    // need a descriptor opened for writing.
    second.SetDiskPath(path);
    QVERIFY(!second.isLoaded());

    view.calls.clear();
    drive.EjectDisk();
    QCOMPARE(view.calls, (QStringList{"sound EJECT", "protect off", "name off", "face off"}));
    QVERIFY(!drive.isWriteProtected());
    QCOMPARE(readFile(path), content);
}

void TestVirtualDrive::insertByDescriptor_data()
{
    QTest::addColumn<QString>("kind");
    // A part of the message the drive must show.
    QTest::addColumn<QString>("refusal"); // empty: inserted
    QTest::newRow("file for writing") << "rw"
                                      << "";
    QTest::newRow("file for reading only") << "ro"
                                           << "";
    QTest::newRow("FIFO") << "fifo"
                          << "is a FIFO";
    QTest::newRow("character device") << "chr"
                                      << "is a character device";
    QTest::newRow("folder") << "dir"
                            << "No such device";
    QTest::newRow("held by another drive") << "held"
                                           << "in use by another program";
}

void TestVirtualDrive::insertByDescriptor()
{
    // The drive takes a descriptor opened elsewhere (the image library) with the checks
    // it makes on a path, and never looks the path up: the path given is only shown.
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString file = writeFile(dir.path(), "a.dsk", pattern(512, 3));
    TVDrive other;
    QByteArray opened = nativePath(file);
    // Reading and writing suits most kinds. The "ro" row asks for a descriptor without write
    // access, and a folder cannot be opened for writing at all.
    int flags = O_RDWR;
    if (kind == "ro")
        flags = O_RDONLY;
    else if (kind == "fifo")
        QCOMPARE(::mkfifo((opened = nativePath(dir.path() + "/fifo")).constData(), 0600), 0);
    else if (kind == "chr")
        opened = "/dev/null";
    else if (kind == "dir")
        opened = nativePath(dir.path()), flags = O_RDONLY;
    else if (kind == "held")
        other.SetDiskPath(file);
    const int fd = ::open(opened.constData(), flags | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Taken before the descriptor is handed over, because from then on the drive owns it and may
    // close it.
    struct stat st {};
    QCOMPARE(::fstat(fd, &st), 0);

    RecordingDriveView view;
    TVDrive drive(&view);
    // No file has this name, so a drive that looked it up could not find the image. It must appear
    // as the disk's path and name nevertheless.
    const QString shown = dir.path() + "/not-looked-up.dsk";
    const bool loaded = drive.SetDiskFile(fd, shown);
    QCOMPARE(loaded, refusal.isEmpty());
    QCOMPARE(drive.isLoaded(), loaded);
    if (!loaded) {
        // The drive takes ownership even when it refuses: the descriptor is already closed, and
        // the caller must not close it again.
        QCOMPARE(::fcntl(fd, F_GETFD), -1); // taken and closed
        QCOMPARE(drive.DiskPath(), QString());
        QCOMPARE(drive.mountedFile(), std::nullopt);
        const QStringList messages = view.calls.filter("message ");
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(refusal), qPrintable(messages[0]));
        QVERIFY(!view.calls.contains("sound INSERT"));
        return;
    }
    QCOMPARE(drive.DiskPath(), shown);
    QVERIFY(view.calls.contains("name not-looked-up.dsk"));
    // The identity comes from the open file, so it matches the fstat result although the shown
    // path names something else.
    QCOMPARE(drive.mountedFile(), FileId::of(st));
    QCOMPARE(drive.isReadOnly(), kind == "ro");
    uint8_t sector[256];
    QCOMPARE(drive.ReadSector(1, sector), 0);
    QCOMPARE(sectorOf(sector), pattern(512, 3).mid(256));
    QCOMPARE(drive.WriteSector(0, sector), kind == "ro" ? 1 : 0);
    // The same file under the same path again changes nothing; the lock is kept.
    view.calls.clear();
    // A fresh descriptor for the mounted file is accepted with true, but without an eject or
    // insert. The next check shows that the lock outlived this call.
    QVERIFY(drive.SetDiskFile(::open(opened.constData(), flags | O_CLOEXEC), shown));
    QCOMPARE(view.calls, QStringList());
    // Locked as by path: no other drive takes it meanwhile.
    other.SetDiskPath(file);
    QVERIFY(!other.isLoaded());
    // Ejecting gives up the lock, so the drive refused just before can now mount the same file.
    drive.EjectDisk();
    QCOMPARE(drive.mountedFile(), std::nullopt);
    other.SetDiskPath(file);
    QVERIFY(other.isLoaded());
}

// The view is a recorder, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestVirtualDrive)
#include "tst_virtualdrive.moc"
