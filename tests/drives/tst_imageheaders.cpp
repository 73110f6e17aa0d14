/*
 * Tests image header recognition at three levels: the bare detection function, a single drive
 * working on a real file, and a server reached over a pty. The detection table passes a file size
 * and a few leading bytes, so no file is made for it. The drive and server tests write a header
 * plus numbered sectors to a temporary directory, read and write by LSN, eject the disk, then
 * compare the file piece by piece. Images that are recognised but cannot be served are inserted
 * too, to see that the drive stays empty and the file unchanged.
 */
#include "AsPath.h"
#include "Fakes.h"
#include "Pty.h"
#include "WireTesting.h"

#include "drives/VirtualDrive.h"
#include "drives/formats/ImageHeader.h"
#include "protocol/Opcodes.h"
#include "server/Server.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

// Lets QTest carry the enum as a table column and fetch it back. The macro belongs at global
// scope, outside any namespace, and ahead of the first use of the type in a column.
Q_DECLARE_METATYPE(halvex::ImageHeader::Kind)

namespace {

using Kind = ImageHeader::Kind;

// The length goes into bytes 2 and 3, low byte first: 0xFFFF gives FF FF, 40 gives 28 00. The
// flags are the last of the 12 fixed bytes.
QByteArray vdkHeader(int length, int flags = 0)
{
    QByteArray h = "dk" + bytes({length & 0xFF, length >> 8, 0x10, 0x10, 'P', 0, 35, 1, 0, flags});
    // Pads with spaces above 12 and cuts below it, so a length of 11 drops the flags byte.
    h.resize(length, ' '); // the disk's name and comment
    return h;
}

// Sectors whose bytes say their LSN, so that an offset off by any amount shows.
QByteArray numberedSectors(int count)
{
    QByteArray out;
    // LSN 2 becomes 0xA2 followed by 255 bytes of 0x03. The distinct first byte exposes a shift of
    // even one byte, which a uniform fill would hide inside the sector.
    for (int lsn = 0; lsn < count; ++lsn)
        out += QByteArray(256, char(lsn + 1)).replace(0, 1, QByteArray(1, char(0xA0 + lsn)));
    return out;
}

// Builds the request as opcode, drive, a three-byte LSN with the high byte first, the data, and a
// checksum taken over the data alone.
QByteArray writeRequest(int drive, uint32_t lsn, const QByteArray& data)
{
    return bytes({OP_WRITE, drive, int(lsn >> 16) & 0xFF, int(lsn >> 8) & 0xFF, int(lsn) & 0xFF}) +
           data + checksumBytes(data);
}

} // namespace

// Images with a JVC or VDK header in front of their sectors: which are recognised, which
// refused, and that the drive serves their sectors after the header and never touches it.
class TestImageHeaders : public QObject {
    Q_OBJECT
private slots:
    // QTest calls a _data slot before the test it is named after, then runs that test once per
    // row. overTheLine has no table and runs once.
    void detect_data();
    void detect();
    void driveServesAfterHeader_data();
    void driveServesAfterHeader();
    void refusedInsert_data();
    void refusedInsert();
    void overTheLine();
};

void TestImageHeaders::detect_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("refusal"); // a word the refusal holds; empty: served

    // A multiple of 256 (161280), so whatever a row adds is exactly what is left over after whole
    // sectors. That remainder is what a JVC header's length has to match: disk + 3 means a 3-byte
    // header.
    const qint64 disk = 630 * 256;
    const QByteArray zeros(12, '\0');
    QTest::newRow("empty") << qint64(0) << QByteArray() << Kind::Raw << 0 << "";
    QTest::newRow("whole sectors") << disk << zeros << Kind::Raw << 0 << "";
    QTest::newRow("300 bytes") << qint64(300) << zeros << Kind::Raw << 0 << "";
    // These bytes would pass as a JVC header, but a remainder of 6 is longer than the 5 bytes such
    // a header can have, so the image counts as raw.
    QTest::newRow("6 bytes past") << disk + 6 << bytes({18, 1, 1, 1, 0, 0}) << Kind::Raw << 0 << "";

    QTest::newRow("jvc 1 byte") << disk + 1 << bytes({18}) << Kind::Jvc << 1 << "";
    QTest::newRow("jvc 2 bytes") << disk + 2 << bytes({18, 2}) << Kind::Jvc << 2 << "";
    QTest::newRow("jvc 3 bytes") << disk + 3 << bytes({18, 1, 1}) << Kind::Jvc << 3 << "";
    QTest::newRow("jvc 4 bytes first 0")
        << disk + 4 << bytes({18, 1, 1, 0}) << Kind::Jvc << 4 << "";
    QTest::newRow("jvc 5 bytes") << disk + 5 << bytes({18, 1, 1, 1, 0}) << Kind::Jvc << 5 << "";
    QTest::newRow("jvc 255 a track, 2 sides")
        << qint64(5) + 255 * 2 * 256 << bytes({255, 2, 1, 1, 0}) << Kind::Jvc << 5 << "";
    // An image with no sectors at all is still recognised, since the remainder of 2 matches.
    QTest::newRow("jvc header only") << qint64(2) << bytes({18, 1}) << Kind::Jvc << 2 << "";

    // In the next rows the remainder fits a JVC header but one field is out of range, so the file
    // falls back to raw with length 0.
    QTest::newRow("no sectors a track") << disk + 1 << bytes({0}) << Kind::Raw << 0 << "";
    QTest::newRow("3 sides") << disk + 2 << bytes({18, 3}) << Kind::Raw << 0 << "";
    QTest::newRow("size code 4") << disk + 3 << bytes({18, 1, 4}) << Kind::Raw << 0 << "";
    QTest::newRow("first sector 2") << disk + 4 << bytes({18, 1, 1, 2}) << Kind::Raw << 0 << "";
    QTest::newRow("attribute flag 2")
        << disk + 5 << bytes({18, 1, 1, 1, 2}) << Kind::Raw << 0 << "";

    // Recognised and refused, never taken as headerless (then served 3 bytes off).
    QTest::newRow("jvc 128-byte sectors")
        << disk + 3 << bytes({18, 1, 0}) << Kind::Jvc << 3 << "sectors are 128 bytes";
    // The third byte is a size code, the sector being 128 << code bytes: 0 gives 128, 1 gives 256,
    // 2 gives 512 and 3 gives 1024. Code 4, above, is no JVC header at all.
    QTest::newRow("jvc 512-byte sectors")
        << disk + 3 << bytes({9, 1, 2}) << Kind::Jvc << 3 << "sectors are 512 bytes";
    QTest::newRow("jvc 1024-byte sectors")
        << disk + 3 << bytes({5, 1, 3}) << Kind::Jvc << 3 << "sectors are 1024 bytes";
    QTest::newRow("jvc 1024-byte sectors, first sector 0")
        << disk + 4 << bytes({5, 2, 3, 0}) << Kind::Jvc << 4 << "sectors are 1024 bytes";
    QTest::newRow("jvc attribute bytes")
        << disk + 5 << bytes({18, 1, 1, 1, 1}) << Kind::Jvc << 5 << "attribute";

    // A VDK header states its own length, so it can be far longer than the 12 bytes passed as the
    // start. It must be at least 12, fit in the file and leave whole sectors behind it.
    QTest::newRow("vdk") << 12 + disk << vdkHeader(12) << Kind::Vdk << 12 << "";
    QTest::newRow("vdk with a name")
        << 40 + disk << vdkHeader(40).left(12) << Kind::Vdk << 40 << "";
    QTest::newRow("vdk compressed")
        << 12 + disk << vdkHeader(12, 0x01) << Kind::Vdk << 12 << "compressed";
    QTest::newRow("vdk length past the file")
        << qint64(300) << vdkHeader(0xFFFF).left(12) << Kind::Raw << 0 << "";
    // The largest length two bytes can hold: 65535 + 256 leaves one sector after the header. A
    // length read as signed 16-bit would fail here.
    QTest::newRow("vdk length overflows the sectors")
        << qint64(0xFFFF) + 256 << vdkHeader(0xFFFF).left(12) << Kind::Vdk << 0xFFFF << "";
    QTest::newRow("vdk length too short") << 11 + disk << vdkHeader(11) << Kind::Raw << 0 << "";
    // Header and sectors together are a multiple of 256, and such a file is taken as raw even
    // though it starts like a VDK.
    QTest::newRow("vdk length a whole sector")
        << 256 + disk << vdkHeader(256).left(12) << Kind::Raw << 0 << "";
    QTest::newRow("vdk length leaves a part sector")
        << 12 + disk + 7 << vdkHeader(12) << Kind::Raw << 0 << "";
    // The explicit size is needed because the literal holds a zero byte, where the plain
    // constructor would stop.
    QTest::newRow("vdk header cut short")
        << qint64(5) << QByteArray("dk\x0c\0\x10", 5) << Kind::Raw << 0 << "";
}

void TestImageHeaders::detect()
{
    QFETCH(qint64, fileSize);
    QFETCH(QByteArray, start);
    QFETCH(Kind, kind);
    QFETCH(int, length);
    QFETCH(QString, refusal);
    const ImageHeader h = detectImageHeader(fileSize, start);
    QCOMPARE(h.kind, kind);
    QCOMPARE(h.length, length);
    // Raw images must be servable as well, so an empty refusal column covers them along with the
    // good headers.
    if (refusal.isEmpty())
        QVERIFY2(h.servable(), qPrintable(h.refusal));
    else
        QVERIFY2(h.refusal.contains(refusal), qPrintable(h.refusal));
}

void TestImageHeaders::driveServesAfterHeader_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("raw") << QByteArray();
    QTest::newRow("jvc 1") << bytes({18});
    QTest::newRow("jvc 2") << bytes({18, 1});
    QTest::newRow("jvc 5") << bytes({18, 1, 1, 0, 0});
    QTest::newRow("vdk 12") << vdkHeader(12);
    QTest::newRow("vdk 31") << vdkHeader(31);
}

void TestImageHeaders::driveServesAfterHeader()
{
    QFETCH(QByteArray, header);
    QTemporaryDir dir;
    const QByteArray sectors = numberedSectors(4);
    const QString path = writeFile(dir.path(), "h.dsk", header + sectors);
    TVDrive drive;
    drive.SetDiskPath(path);
    QVERIFY(drive.isLoaded());
    QCOMPARE(drive.imageHeader().length, header.size());

    uint8_t buffer[256];
    for (uint32_t lsn = 0; lsn < 4; ++lsn) {
        QCOMPARE(drive.ReadSector(lsn, buffer), 0);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 256), sectors.mid(lsn * 256, 256));
    }
    // Reading past the last sector succeeds and yields 0xFF bytes; it does not fail.
    QCOMPARE(drive.ReadSector(4, buffer), 0);
    QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 256), QByteArray(256, char(0xFF)));

    // A write in place and one past the end, which lengthens the image as a raw one does.
    const QByteArray w(256, 'w');
    QCOMPARE(drive.WriteSector(2, byteSpan(w)), 0);
    // The image has sectors 0 to 3, so writing LSN 6 makes it 7 sectors long and leaves 4 and 5 as
    // a gap, expected below to be zeros.
    QCOMPARE(drive.WriteSector(6, byteSpan(w)), 0);
    // The disk is ejected first, so the comparison is with what the drive leaves behind in the
    // file.
    drive.EjectDisk();
    const QByteArray after = readFile(path);
    QCOMPARE(after.size(), header.size() + 7 * 256);
    QCOMPARE(after.left(header.size()), header);
    QCOMPARE(after.mid(header.size(), 512), sectors.left(512));
    QCOMPARE(after.mid(header.size() + 512, 256), w);
    QCOMPARE(after.mid(header.size() + 768, 256), sectors.mid(768, 256));
    QCOMPARE(after.mid(header.size() + 1024, 512), QByteArray(512, '\0'));
    QCOMPARE(after.mid(header.size() + 1536), w);

    // The same file goes in again with the same header.
    drive.SetDiskPath(path);
    // Growth by whole sectors keeps the remainder: with the 12-byte VDK the size goes from 1036 to
    // 1804, both 12 past a multiple of 256. Detection therefore gives the same length.
    QCOMPARE(drive.imageHeader().length, header.size());
}

void TestImageHeaders::refusedInsert_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("reason");
    const QByteArray sectors = numberedSectors(4);
    QTest::newRow("512-byte sectors") << bytes({9, 1, 2}) + sectors << "512 bytes";
    QTest::newRow("attribute bytes") << bytes({18, 1, 1, 1, 1}) + sectors << "attribute byte";
    QTest::newRow("compressed vdk") << vdkHeader(12, 0x02) + sectors << "compressed";
}

void TestImageHeaders::refusedInsert()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = writeFile(dir.path(), "r.dsk", image);
    const QDateTime modified = QFileInfo(path).lastModified();
    // Declared before the drive that gets its address, so it is destroyed after it.
    RecordingDriveView view;
    TVDrive drive(&view);
    drive.SetDiskPath(path);
    QVERIFY(!drive.isLoaded());
    QCOMPARE(drive.DiskPath(), QString());
    // Exactly one message is expected. The check also guards first() below, which needs a
    // non-empty list, as a failed QCOMPARE leaves the function.
    QCOMPARE(view.calls.filter("message ").size(), 1);
    const QString message = view.calls.filter("message ").first();
    QVERIFY2(message.startsWith("message Cannot use the image \"" + path + "\". "),
             qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    // A refused image must not look or sound like an insert, and the file's bytes and modification
    // time must stay as they were.
    QVERIFY(!view.calls.contains("sound INSERT"));
    QVERIFY(!view.calls.contains("face on"));
    QCOMPARE(readFile(path), image);
    QCOMPARE(QFileInfo(path).lastModified(), modified);
    uint8_t buffer[256];
    // With no disk in the drive a write returns 1, where the successful ones above return 0.
    QCOMPARE(drive.WriteSector(0, buffer), 1);
}

void TestImageHeaders::overTheLine()
{
    // A JVC image in drive 1 of a server on a pty: the CoCo reads and writes its sectors
    // at header + n × 256, and the header stays as it was.
    QTemporaryDir dir;
    Pty pty;
    QVERIFY(pty.ok());
    const QByteArray header = bytes({18, 1, 1});
    const QByteArray sectors = numberedSectors(8);
    const QString image = writeFile(dir.path(), "jvc.dsk", header + sectors);
    // The two-argument arg() fills both places in one pass, so a path that itself contains %2 is
    // not substituted again.
    const QString ini =
        writeFile(dir.path(), "halvex.ini",
                  QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\nBaud=57600\n[Disks]\nDisk1=%2\n")
                      .arg(pty.slavePath(), image)
                      .toUtf8());
    RecordingDialogs dialogs;
    Server server(dialogs);
    server.start(asPath(ini));
    QVERIFY(server.isPortOpen());
    QVERIFY(server.isLoaded(1));
    // Sends a request and waits for a reply of the given size. A failed write gives an empty
    // array, which then fails the caller's comparison.
    auto exchange = [&](const QByteArray& request, qsizetype size) {
        return writeExactly(pty.masterFd(), request) ? readExactly(pty.masterFd(), size)
                                                     : QByteArray();
    };
    // A read reply is 259 bytes: the 256 of the sector and 3 more. LSN 7 is the last sector in the
    // image, and 8 is the first past it.
    for (uint32_t lsn : {0u, 5u, 7u})
        QCOMPARE(exchange(readRequest(1, lsn), 259), readReply(sectors.mid(lsn * 256, 256)));
    QCOMPARE(exchange(readRequest(1, 8), 259), readReply(QByteArray(256, char(0xFF))));

    // Sector 11 of a longer series, 0xAB followed by 0x0C bytes, matches none of the eight in the
    // image, so a write that went astray would show.
    const QByteArray data = numberedSectors(12).mid(11 * 256);
    QCOMPARE(exchange(writeRequest(1, 3, data), 1), bytes({ERR_NONE}));
    QCOMPARE(exchange(writeRequest(1, 9, data), 1), bytes({ERR_NONE}));
    QCOMPARE(exchange(readRequest(1, 3), 259), readReply(data));
    server.ejectDisk(1);
    const QByteArray after = readFile(image);
    QCOMPARE(after.left(3), header);
    // Writing LSN 9 stretches the image from 8 to 10 sectors, 2563 bytes with the header. LSN 3
    // then starts at 3 + 768 = 771 and LSN 9 at 3 + 2304 = 2307.
    QCOMPARE(after.size(), 3 + 10 * 256);
    QCOMPARE(after.mid(3, 3 * 256), sectors.left(3 * 256));
    QCOMPARE(after.mid(3 + 3 * 256, 256), data);
    QCOMPARE(after.mid(3 + 4 * 256, 4 * 256), sectors.mid(4 * 256, 4 * 256));
    QCOMPARE(after.mid(3 + 9 * 256), data);
    QCOMPARE(dialogs.notices, QStringList());
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestImageHeaders)
#include "tst_imageheaders.moc"
