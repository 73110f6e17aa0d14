/*
 * Feeds request bytes to the protocol engine through a fake port and compares what comes out:
 * reply bytes, ten statistics texts, log lines, printed text and the image files on disk. Small
 * helpers build the requests and the expected statistics. Rig joins the engine with four drives
 * over files in a temporary directory; tests that need no drive use the bare EngineRig. A test of
 * the engine builds its own rig, so counters start afresh. The main table, opcodes_data, is run
 * under three ways of splitting the input, since results must not depend on where a notification
 * cuts a request.
 */
#include "Fakes.h"
#include "drives/VirtualDrive.h"
#include "protocol/StatCodes.h"

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

namespace {

QByteArray filled(int n, int value)
{
    // The value is cut to a char, so 0xFF gives the byte FF whether char is signed or not.
    return QByteArray(n, char(value));
}

// Sector 0 of drive 0's image: 1, 2, 3 and zeros (checksum 6).
QByteArray sector0()
{
    QByteArray s = filled(256, 0);
    s[0] = 1;
    s[1] = 2;
    s[2] = 3;
    return s;
}

// Builds the five-byte header: opcode, drive, then the LSN in three bytes, high byte first. LSN
// 0x012345 goes out as 01 23 45.
QByteArray request(int op, int drive, int lsn)
{
    return bytes({op, drive, (lsn >> 16) & 0xFF, (lsn >> 8) & 0xFF, lsn & 0xFF});
}

// The checksum is passed in, not computed from data, so that a row can send a wrong one. It
// follows the data high byte first: 0xFF00 becomes FF 00.
QByteArray writeRequest(int op, int drive, int lsn, const QByteArray& data, int checksum)
{
    return request(op, drive, lsn) + data + bytes({checksum >> 8, checksum & 0xFF});
}

// Statistics after start, with the given fields changed ("field=text").
QStringList stats(const QStringList& changes = {})
{
    // The order must be that of the texts from statTexts(), because the lists are compared
    // position by position.
    QStringList s{"NONE", "0", "0", "0", "0", "0", "0", "0", "0", "0"};
    // Gives the short name for each position in s; both lists must keep the same order and length.
    static const QStringList names{"op",  "lsn", "read", "written", "get",
                                   "set", "rr",  "wr",   "rok",     "wok"};
    for (const QString& c : changes) {
        const auto parts = c.split('=');
        // The name must be in the list, since an unknown one gives index -1. Only the text up to a
        // second '=' would be kept.
        s[names.indexOf(parts[0])] = parts[1];
    }
    return s;
}

// Year minus 1900, month, day, hour, minute, second: 0x7C is 124, so this is 2024-03-05 14:07:09.
// Tests that leave the fake clock alone expect this reply too.
const QByteArray kTimeReply = bytes({0x7C, 0x03, 0x05, 0x0E, 0x07, 0x09});

// The last sector of the hard-disk image: above 65,535, so that its LSN needs all three
// bytes of the request. The sector with the same two low bytes is a hole of zeros.
constexpr int kHardLsn = 0x012345;
const QByteArray kHardSector = filled(256, 0x21); // checksum 8448

// Four drives: 0 holds a 3-sector image, 1 is empty, 2 holds a 300-byte image, 3 holds a
// sparse hard-disk image whose only data is its last sector, kHardLsn.
struct Rig : EngineRig {
    // Must stay ahead of image3, whose initializer calls dir.path(). Members are destroyed in
    // reverse order, so the drives also go before the directory is removed.
    QTemporaryDir dir;
    TVDrive drives[4];
    FakePrinterView printerView;
    PrintBuffer printer{&printerView};
    QString image0;
    QString image3 = dir.path() + "/hard.dsk";

    Rig()
    {
        const QByteArray image = sector0() + filled(256, 0x10) + allByteValues();
        image0 = writeFile(dir.path(), "zero.dsk", image);
        QByteArray shortImage;
        // One full sector and 44 bytes of a second one. opcodes_data rebuilds those 44 bytes with
        // the same i * 7 formula, so the two loops must change together.
        for (int i = 0; i < 300; ++i)
            shortImage.append(char(i * 7));
        drives[0].SetDiskPath(image0);
        drives[2].SetDiskPath(writeFile(dir.path(), "two.dsk", shortImage));
        QFile hard(image3);
        // Growing the file to the start of sector kHardLsn leaves zeros in front of it; the write
        // then adds the last 256 bytes, for a size of 74,566 sectors.
        if (!hard.open(QIODevice::WriteOnly) || !hard.resize(qint64(kHardLsn) * 256) ||
            !hard.seek(qint64(kHardLsn) * 256) || hard.write(kHardSector) != 256)
            qFatal("cannot write %s", qPrintable(image3));
        hard.close();
        drives[3].SetDiskPath(image3);
        for (int n = 0; n < 4; ++n)
            engine.setDrive(n, &drives[n]);
        engine.setPrinter(&printer);
    }
    // Reads the file again on each call, so it shows what is on disk now.
    QByteArray sector(int lsn) const { return readFile(image0).mid(lsn * 256, 256); }
    // Seeks to the one sector instead of loading the whole image of about 19 MB. A failed open or
    // seek gives an empty array, which cannot equal a 256-byte expectation.
    QByteArray hardSector(int lsn) const
    {
        QFile f(image3);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(qint64(lsn) * 256))
            return {};
        return f.read(256);
    }
};

// How opcodes() hands a row's input to the engine: in one notification, one byte at a time, or in
// one notification with another request behind it.
enum class Feed { Whole, Bytewise, WithNextRequest };

} // namespace

// The receive engine against real image files: replies, statistics and log lines.
class TestProtocolEngine : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the slots in the order declared here. A slot ending in _data fills the table
    // first, then the test of the same name runs once per row.
    void opcodes_data();
    void opcodes();
    void percentages_data();
    void percentages();
    void timeReply_data();
    void timeReply();
    void statCodeNames_data();
    void statCodeNames();
    void loggingOffStillCounts();
    void immediateOpcodesInOrder();
    void leftoverBytesServedAtOnce_data();
    void leftoverBytesServedAtOnce();
    void retrySpanningNotificationsCountsAsRetry();
    void portWriteFailureEndsOnlyThatRequest();
    void logTimeStamp();
};

// A row holds the input, the exact reply, the statistics and log lines expected afterwards, and an
// effect word that opcodes() interprets. An empty effect means that the disk images stay as they
// were and drive 0 stays loaded.
void TestProtocolEngine::opcodes_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("statistics");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QString>("effect"); // what else must hold afterwards

    // Its checksum is 256 * 255 = 65280, or 0xFF00, which many rows below use.
    const QByteArray ff = filled(256, 0xFF);
    const QByteArray zeros = filled(256, 0);
    QByteArray shortSector; // LSN 1 of the 300-byte image: 44 bytes, then zeros
    for (int i = 256; i < 300; ++i)
        shortSector.append(char(i * 7));
    int shortSum = 0;
    // The cast matters where char is signed: a byte such as 0xF9 would otherwise subtract 7
    // instead of adding 249.
    for (char c : shortSector)
        shortSum += uint8_t(c);
    // 44 + 212 = 256. The padding is zeros, so shortSum stays right for the whole sector.
    shortSector += filled(212, 0);

    // A successful plain read answers with an error byte, 256 data bytes and the checksum, high
    // byte first.
    QTest::newRow("read") << request(0x52, 0, 0) << bytes({0}) + sector0() + bytes({0, 6})
                          << stats({"op=OP_READ", "read=1", "rok=100%"})
                          << QStringList{"OP_READ[0] LSN[0] Checksum[6] Error[0]"} << "";
    // LSN 10 lies behind the three sectors of the image. That is not an error: the reply is a
    // sector of FF with its checksum.
    QTest::newRow("read past end")
        << request(0x52, 0, 10) << bytes({0}) + ff + bytes({0xFF, 0x00})
        << stats({"op=OP_READ", "lsn=10", "read=1", "rok=100%"})
        << QStringList{"OP_READ[0] LSN[10] Checksum[65280] Error[0]"} << "";
    QTest::newRow("read short last sector")
        << request(0x52, 2, 1) << bytes({0}) + shortSector + bytes({shortSum >> 8, shortSum & 0xFF})
        << stats({"op=OP_READ", "lsn=1", "read=1", "rok=100%"})
        << QStringList{QString("OP_READ[2] LSN[1] Checksum[%1] Error[0]").arg(shortSum)} << "";
    // An error ends a plain read after one byte, here 0xF4 = 244, with no data or checksum. It
    // still counts as a read and gives 100%, because the percentage measures reads without retry,
    // not successful ones.
    QTest::newRow("read no image")
        << request(0x52, 1, 300) << bytes({0xF4})
        << stats({"op=OP_READ", "lsn=300", "read=1", "rok=100%"})
        << QStringList{"OP_READ[1] LSN[300] Checksum[0] Error[244]"} << "";
    // A plain read of a drive number above 3 is answered with 0xF0 but leaves no trace in the
    // statistics or the log, unlike the extended read of drive 7 below.
    QTest::newRow("read drive 4") << request(0x52, 4, 0) << bytes({0xF0}) << stats()
                                  << QStringList{} << "";
    QTest::newRow("read drive 255")
        << request(0x52, 255, 0) << bytes({0xF0}) << stats() << QStringList{} << "";
    // 74565 is 0x012345. An LSN cut to 16 bits would give 9029, a sector of zeros with checksum 0.
    QTest::newRow("read above LSN 65535")
        << request(0x52, 3, kHardLsn) << bytes({0}) + kHardSector + bytes({0x21, 0x00})
        << stats({"op=OP_READ", "lsn=74565", "read=1", "rok=100%"})
        << QStringList{"OP_READ[3] LSN[74565] Checksum[8448] Error[0]"} << "";
    // A retry counts under rr and not under read. With no plain read before it, the percentage
    // keeps its start text.
    QTest::newRow("reread first") << request(0x72, 0, 0) << bytes({0}) + sector0() + bytes({0, 6})
                                  << stats({"op=OP_REREAD", "rr=1"})
                                  << QStringList{"OP_REREAD[0] LSN[0] Checksum[6] Error[0]"} << "";
    // The extended read sends the 256 data bytes first, takes the two checksum bytes from the
    // other side, and answers with the error byte last.
    QTest::newRow("readex good checksum")
        << request(0xD2, 0, 0) + bytes({0, 6}) << sector0() + bytes({0})
        << stats({"op=OP_READEX", "read=1", "rok=100%"})
        << QStringList{"OP_READEX[0] LSN[0] Checksum[6] Error[0]"} << "";
    // The right bytes in the wrong order, so a swapped comparison would show here. The log holds
    // the checksum of the data, 6, not the received 1536.
    QTest::newRow("readex wrong checksum")
        << request(0xD2, 0, 0) + bytes({6, 0}) << sector0() + bytes({0xF3})
        << stats({"op=OP_READEX", "read=1", "rok=100%"})
        << QStringList{"OP_READEX[0] LSN[0] Checksum[6] Error[243]"} << "";
    // The sector is sent before the error byte, so even a drive that does not exist yields 256
    // zeros, then 0xF0. This case is counted and logged.
    QTest::newRow("readex drive 7")
        << request(0xD2, 7, 2) + bytes({0, 0}) << zeros + bytes({0xF0})
        << stats({"op=OP_READEX", "lsn=2", "read=1", "rok=100%"})
        << QStringList{"OP_READEX[7] LSN[2] Checksum[0] Error[240]"} << "";
    // The received checksum matches the zeros that were sent, so the missing image alone decides
    // the error.
    QTest::newRow("readex no image")
        << request(0xD2, 1, 0) + bytes({0, 0}) << zeros + bytes({0xF4})
        << stats({"op=OP_READEX", "read=1", "rok=100%"})
        << QStringList{"OP_READEX[1] LSN[0] Checksum[0] Error[244]"} << "";
    QTest::newRow("readex above LSN 65535")
        << request(0xD2, 3, kHardLsn) + bytes({0x21, 0x00}) << kHardSector + bytes({0})
        << stats({"op=OP_READEX", "lsn=74565", "read=1", "rok=100%"})
        << QStringList{"OP_READEX[3] LSN[74565] Checksum[8448] Error[0]"} << "";
    QTest::newRow("rereadex") << request(0xF2, 0, 0) + bytes({0, 6}) << sector0() + bytes({0})
                              << stats({"op=OP_REREADEX", "rr=1"})
                              << QStringList{"OP_REREADEX[0] LSN[0] Checksum[6] Error[0]"} << "";
    // The first write leaves the percentage at its start text; percentages_data shows when it
    // changes.
    QTest::newRow("write") << writeRequest(0x57, 0, 1, ff, 0xFF00) << bytes({0})
                           << stats({"op=OP_WRITE", "lsn=1", "written=1"})
                           << QStringList{"OP_WRITE[0] LSN[1] Checksum[65280] Error[0]"}
                           << "sector1=ff";
    // Byte-swapped checksum. The empty effect makes opcodes() check that the rejected data did not
    // reach the file.
    QTest::newRow("write bad checksum")
        << writeRequest(0x57, 0, 1, ff, 0x00FF) << bytes({0xF3})
        << stats({"op=OP_WRITE", "lsn=1", "written=1"})
        << QStringList{"OP_WRITE[0] LSN[1] Checksum[65280] Error[243]"} << "";
    QTest::newRow("write checksum wrong in its low byte only")
        << writeRequest(0x57, 0, 1, ff, 0xFF01) << bytes({0xF3})
        << stats({"op=OP_WRITE", "lsn=1", "written=1"})
        << QStringList{"OP_WRITE[0] LSN[1] Checksum[65280] Error[243]"} << "";
    QTest::newRow("write above LSN 65535")
        << writeRequest(0x57, 3, kHardLsn, ff, 0xFF00) << bytes({0})
        << stats({"op=OP_WRITE", "lsn=74565", "written=1"})
        << QStringList{"OP_WRITE[3] LSN[74565] Checksum[65280] Error[0]"} << "hard=ff";
    // A write without an image gives 0xF5 = 245, where a read gives 0xF4.
    QTest::newRow("write no image")
        << writeRequest(0x57, 1, 1, ff, 0xFF00) << bytes({0xF5})
        << stats({"op=OP_WRITE", "lsn=1", "written=1"})
        << QStringList{"OP_WRITE[1] LSN[1] Checksum[65280] Error[245]"} << "";
    // Both errors apply, and the checksum error wins: the reply is 0xF3, not 0xF5.
    QTest::newRow("write no image bad checksum")
        << writeRequest(0x57, 1, 1, ff, 0) << bytes({0xF3})
        << stats({"op=OP_WRITE", "lsn=1", "written=1"})
        << QStringList{"OP_WRITE[1] LSN[1] Checksum[65280] Error[243]"} << "";
    // The 258 bytes behind the header must still be consumed. A leftover 0xFF would be served as
    // OP_RESET and would show in the log.
    QTest::newRow("write drive 9")
        << writeRequest(0x57, 9, 1, ff, 0xFF00) << bytes({0xF0}) << stats() << QStringList{} << "";
    QTest::newRow("rewrite") << writeRequest(0x77, 0, 1, ff, 0xFF00) << bytes({0})
                             << stats({"op=OP_REWRITE", "lsn=1", "wr=1"})
                             << QStringList{"OP_REWRITE[0] LSN[1] Checksum[65280] Error[0]"}
                             << "sector1=ff";
    // Opcode, drive, code. A status request is only recorded and sends no reply.
    QTest::newRow("getstat") << bytes({0x47, 1, 3}) << QByteArray()
                             << stats({"op=OP_GETSTAT", "get=SS.Reset"})
                             << QStringList{"OP_GETSTAT[1] Code[SS.Reset]"} << "";
    // A code without a name is shown as its decimal number.
    QTest::newRow("setstat unnamed code")
        << bytes({0x53, 0, 99}) << QByteArray() << stats({"op=OP_SETSTAT", "set=99"})
        << QStringList{"OP_SETSTAT[0] Code[99]"} << "";
    // Code 12 for a drive in range is the request that empties the drive.
    QTest::newRow("setstat eject")
        << bytes({0x53, 0, 12}) << QByteArray() << stats({"op=OP_SETSTAT", "set=SS.SQD"})
        << QStringList{"OP_SETSTAT[0] Code[SS.SQD]"} << "ejected";
    // The request is recorded as usual although no drive has this number, and drive 0 must stay
    // loaded.
    QTest::newRow("setstat eject drive 9")
        << bytes({0x53, 9, 12}) << QByteArray() << stats({"op=OP_SETSTAT", "set=SS.SQD"})
        << QStringList{"OP_SETSTAT[9] Code[SS.SQD]"} << "";
    // Despite its name, code 19 is only recorded; the image stays in the drive.
    QTest::newRow("setstat SS.Eject does not eject")
        << bytes({0x53, 0, 19}) << QByteArray() << stats({"op=OP_SETSTAT", "set=SS.Eject"})
        << QStringList{"OP_SETSTAT[0] Code[SS.Eject]"} << "";
    QTest::newRow("time") << bytes({0x23}) << kTimeReply << stats({"op=OP_TIME"})
                          << QStringList{"OP_TIME"} << "";
    QTest::newRow("init") << bytes({0x49}) << QByteArray() << stats({"op=OP_INIT"})
                          << QStringList{"OP_INIT"} << "";
    QTest::newRow("term") << bytes({0x54}) << QByteArray() << stats({"op=OP_TERM"})
                          << QStringList{"OP_TERM"} << "";
    // Both values are the same reset. The read before it sets the LSN, the read count and the
    // percentage, so the row proves that they return to their start texts, while the log keeps its
    // earlier line.
    for (int op : {0xFE, 0xFF})
        QTest::addRow("reset %02X after a read", op)
            << request(0x52, 0, 5) + bytes({op}) << bytes({0}) + ff + bytes({0xFF, 0})
            << stats({"op=OP_RESET"})
            << QStringList{"OP_READ[0] LSN[5] Checksum[65280] Error[0]", "OP_RESET"} << "";
    // A zero must be stored like any other character. Printing changes neither the statistics nor
    // the log, so the buffer, compared as hex, is the only evidence.
    QTest::newRow("print zero byte")
        << bytes({0x50, 0}) << QByteArray() << stats() << QStringList{} << "pending=00";
    // The carriage return ends a line and the flush delivers the unfinished one: lines A and B,
    // joined with '|' for the comparison.
    QTest::newRow("print then flush")
        << bytes({0x50, 'A', 0x50, '\r', 0x50, 'B', 0x46}) << QByteArray()
        << stats({"op=OP_PRINTFLUSH"}) << QStringList{"OP_PRINTFLUSH"} << "printed=A|B";
    // Even with nothing to print, the flush must show the view once.
    QTest::newRow("flush empty buffer")
        << bytes({0x46}) << QByteArray() << stats({"op=OP_PRINTFLUSH"})
        << QStringList{"OP_PRINTFLUSH"} << "printed=";
    // Such bytes are dropped one at a time without a reply. 0xD3 sits right beside the extended
    // read 0xD2 and must not be taken for it.
    QTest::newRow("bytes without handler")
        << bytes({0x00, 0x41, 0x99, 0xD3}) << QByteArray() << stats() << QStringList{} << "";
}

void TestProtocolEngine::opcodes()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, statistics);
    QFETCH(QStringList, log);
    QFETCH(QString, effect);

    for (Feed feed : {Feed::Whole, Feed::Bytewise, Feed::WithNextRequest}) {
        // A fresh rig for each feed, because a row may change the files, empty a drive or move the
        // counters.
        Rig rig;
        const QByteArray before = readFile(rig.image0);
        QByteArray expectedReply = reply;
        QStringList expectedLog = log;
        QStringList expectedStats = statistics;
        switch (feed) {
        case Feed::Whole:
            rig.port.deliver(rig.engine, input);
            break;
        case Feed::Bytewise:
            rig.port.deliverBytewise(rig.engine, input);
            break;
        case Feed::WithNextRequest:
            // The request and an OP_TIME behind it in one notification: both are served.
            rig.port.deliver(rig.engine, input + bytes({0x23}));
            // OP_TIME adds its reply and log line behind those of the row and replaces only the
            // last opcode, so the other nine texts stay as expected.
            expectedReply += kTimeReply;
            expectedLog << "OP_TIME";
            expectedStats[0] = "OP_TIME";
            break;
        }
        const auto where = QString("feed %1").arg(int(feed));
        QVERIFY2(!rig.port.overread, qPrintable(where));
        // Nothing may stay unread and no request may stay open: a row's input must be consumed to
        // the last byte, whatever its error.
        QCOMPARE(rig.port.unread(), 0);
        QVERIFY2(rig.engine.isIdle(), qPrintable(where));
        QVERIFY2(rig.port.written == expectedReply,
                 qPrintable(where + ": " + rig.port.written.toHex(' ').left(120)));
        QCOMPARE(rig.statTexts(), expectedStats);
        QCOMPARE(rig.log.texts(), expectedLog);

        // The whole file is compared, not just the target sector, so a write that lands elsewhere
        // shows too.
        const QByteArray after = readFile(rig.image0);
        if (effect == "sector1=ff")
            QCOMPARE(after, before.left(256) + filled(256, 0xFF) + before.mid(512));
        else
            QCOMPARE(after, before);
        QCOMPARE(rig.hardSector(kHardLsn), effect == "hard=ff" ? filled(256, 0xFF) : kHardSector);
        // Sector 0x2345 shares its low two bytes with kHardLsn. It must stay zero, or a write has
        // lost the top byte of its LSN.
        QCOMPARE(rig.hardSector(kHardLsn & 0xFFFF), filled(256, 0));
        QCOMPARE(rig.drives[0].isLoaded(), effect != "ejected");
        // "pending=" and "printed=" are both eight characters long, hence mid(8) in both branches.
        if (effect.startsWith("pending="))
            QCOMPARE(rig.printer.GetBuffer().toHex(), effect.mid(8).toLatin1());
        if (effect.startsWith("printed=")) {
            QCOMPARE(rig.printerView.lines.join('|'), effect.mid(8).toLatin1());
            QCOMPARE(rig.printerView.shown, 1);
        }
    }
}

// The percentage is first / (first + retries) * 100. Reads and writes differ in when the text is
// refreshed, and the rows below pin that down.
void TestProtocolEngine::percentages_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("readsOK");
    QTest::addColumn<QString>("writesOK");

    const QByteArray read = request(0x52, 0, 0);
    const QByteArray reread = request(0x72, 0, 0);
    // Zeros have checksum 0, so these writes pass the check.
    const QByteArray write = writeRequest(0x57, 0, 4, filled(256, 0), 0);
    const QByteArray rewrite = writeRequest(0x77, 0, 4, filled(256, 0), 0);
    // 2 / (2 + 1) gives 66.67%: the reread itself refreshes the text.
    QTest::newRow("two reads one reread") << read + read + reread << "C"
                                          << "66.6666666666667%"
                                          << "0";
    // The same numbers, with the decimal sign of the default locale.
    QTest::newRow("decimal comma") << read + read + reread << "de_DE"
                                   << "66,6666666666667%"
                                   << "0";
    QTest::newRow("one read two rereads") << read + reread + reread << "C"
                                          << "33.3333333333333%"
                                          << "0";
    // Without a plain read before it, a reread leaves the start text "0", with no percent sign.
    QTest::newRow("reread first keeps text") << reread << "C"
                                             << "0"
                                             << "0";
    QTest::newRow("first write trails") << write << "C"
                                        << "0"
                                        << "0";
    // The second write shows the share as it stood before it: one write and no rewrite, 100%.
    QTest::newRow("second write") << write + write << "C"
                                  << "0"
                                  << "100%";
    // The last write is not yet counted: 3 / (3 + 1) is 75%, where counting it would give 4 / 5,
    // or 80%. The rewrite alone does not refresh the text.
    QTest::newRow("rewrite shows at next write") << write + write + write + rewrite + write << "C"
                                                 << "0"
                                                 << "75%";
    QTest::newRow("rewrite first keeps text") << rewrite + rewrite << "C"
                                              << "0"
                                              << "0";
}

void TestProtocolEngine::percentages()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, locale);
    QFETCH(QString, readsOK);
    QFETCH(QString, writesOK);
    QLocale::setDefault(QLocale(locale));
    Rig rig;
    rig.port.deliver(rig.engine, input);
    // The default locale belongs to the whole process. It is restored before the comparisons,
    // because a failing QCOMPARE returns at once and would leave it set for later rows.
    QLocale::setDefault(QLocale::c());
    QCOMPARE(rig.stats.text(Statistics::ReadsOK), readsOK);
    QCOMPARE(rig.stats.text(Statistics::WritesOK), writesOK);
}

void TestProtocolEngine::timeReply_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("2024") << QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)) << kTimeReply;
    QTest::newRow("2000") << QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0))
                          << bytes({0x64, 1, 1, 0, 0, 0});
    // 2155 - 1900 = 255, the largest year that one byte can hold.
    QTest::newRow("2155 end of range")
        << QDateTime(QDate(2155, 12, 31), QTime(23, 59, 59)) << bytes({255, 12, 31, 23, 59, 59});
    // 256 is cut to its low byte, 0; the other fields are not affected.
    QTest::newRow("2156 wraps") << QDateTime(QDate(2156, 6, 1), QTime(12, 0, 0))
                                << bytes({0, 6, 1, 12, 0, 0});
}

void TestProtocolEngine::timeReply()
{
    QFETCH(QDateTime, now);
    QFETCH(QByteArray, reply);
    EngineRig rig;
    rig.clock.time = now;
    // With logging off, the reply and the last opcode must still come through.
    rig.log.on = false;
    rig.port.deliver(rig.engine, bytes({0x23}));
    QCOMPARE(rig.port.written, reply);
    QCOMPARE(rig.statTexts(), stats({"op=OP_TIME"}));
    QVERIFY(rig.log.lines.isEmpty());
}

void TestProtocolEngine::statCodeNames_data()
{
    QTest::addColumn<unsigned>("code");
    QTest::addColumn<QString>("name");
    // Named codes are mixed with numbers from the gaps between them, such as 7, 25 and 31, so that
    // a name shifted by one place is noticed. 255 is the largest code a request can carry.
    const QList<QPair<unsigned, QString>> rows{
        {0, "SS.Opt"},    {1, "1"},           {2, "SS.Size"},   {6, "SS.EOF"}, {7, "7"},
        {12, "SS.SQD"},   {18, "SS.VarSect"}, {19, "SS.Eject"}, {25, "25"},    {27, "SS.Relea"},
        {30, "SS.RsBit"}, {31, "31"},         {32, "SS.FDInf"}, {37, "37"},    {38, "SS.DSize"},
        {39, "39"},       {255, "255"},
    };
    for (const auto& [code, name] : rows)
        QTest::addRow("%u", code) << code << name;
}

void TestProtocolEngine::statCodeNames()
{
    QFETCH(unsigned, code);
    QFETCH(QString, name);
    QCOMPARE(StatCodeName(code), name);
}

void TestProtocolEngine::loggingOffStillCounts()
{
    Rig rig;
    rig.log.on = false;
    // Three requests in one notification: a read, a status request with code 2, and an init.
    rig.port.deliver(rig.engine, request(0x52, 0, 0) + bytes({0x47, 0, 2, 0x49}));
    QCOMPARE(rig.statTexts(), stats({"op=OP_INIT", "read=1", "rok=100%", "get=SS.Size"}));
    QVERIFY(rig.log.lines.isEmpty());
}

void TestProtocolEngine::immediateOpcodesInOrder()
{
    EngineRig rig;
    // Splits into 47 01 03, 49, 23 and 54. Only 23 sends a reply, so the log is what proves the
    // order.
    rig.port.deliver(rig.engine, bytes({0x47, 0x01, 0x03, 0x49, 0x23, 0x54}));
    QCOMPARE(rig.log.texts(),
             (QStringList{"OP_GETSTAT[1] Code[SS.Reset]", "OP_INIT", "OP_TIME", "OP_TERM"}));
    QCOMPARE(rig.port.written, kTimeReply);
    QCOMPARE(rig.stats.text(Statistics::LastOpCode), QString("OP_TERM"));
}

// In these rows the last notification completes a request and brings more bytes behind it. No
// further notification follows, so the engine must go on reading until nothing is left.
void TestProtocolEngine::leftoverBytesServedAtOnce_data()
{
    // Notifications; the reply expected after the last one.
    QTest::addColumn<QList<QByteArray>>("notifications");
    QTest::addColumn<QByteArray>("reply");
    using L = QList<QByteArray>;
    QTest::newRow("time behind a print character")
        << L{bytes({0x50}), bytes({'A', 0x23})} << kTimeReply;
    QTest::newRow("time behind a status request")
        << L{bytes({0x47, 1}), bytes({3, 0x23})} << kTimeReply;
    // mid(2) drops the opcode and drive that the first notification already carried. The reply
    // starts with the write's 0, followed by the complete reply to the read.
    QTest::newRow("read behind a write")
        << L{bytes({0x57, 0}),
             writeRequest(0x57, 0, 1, filled(256, 0), 0).mid(2) + request(0x52, 0, 0)}
        << bytes({0, 0}) + sector0() + bytes({0, 6});
    // The second notification ends the header and also brings the checksum, so the engine must
    // look for it right after sending the sector.
    QTest::newRow("readex checksum behind its request")
        << L{bytes({0xD2}), bytes({0, 0, 0, 0, 0, 6})} << sector0() + bytes({0});
    // The checksum's high byte arrives with the end of the header, its low byte one notification
    // later, with an OP_TIME behind it.
    QTest::newRow("readex checksum split")
        << L{bytes({0xD2, 0, 0}), bytes({0, 0, 0}), bytes({6, 0x23})}
        << sector0() + bytes({0}) + kTimeReply;
}

void TestProtocolEngine::leftoverBytesServedAtOnce()
{
    QFETCH(QList<QByteArray>, notifications);
    QFETCH(QByteArray, reply);
    Rig rig;
    for (const QByteArray& n : notifications)
        rig.port.deliver(rig.engine, n);
    // Hex text makes a failed comparison readable.
    QCOMPARE(rig.port.written.toHex(), reply.toHex());
    QCOMPARE(rig.port.unread(), 0);
    QVERIFY(rig.engine.isIdle());
}

void TestProtocolEngine::retrySpanningNotificationsCountsAsRetry()
{
    Rig rig;
    const QByteArray rewrite = writeRequest(0x77, 0, 2, filled(256, 7), 7 * 256);
    // The cuts fall after the opcode, inside the LSN and inside the data. The checksum is 7 * 256
    // = 1792.
    rig.port.deliverSplit(rig.engine, rewrite, {1, 3, 100, 50});
    // Cut after the drive, after the LSN and between the two checksum bytes.
    rig.port.deliverSplit(rig.engine, request(0xF2, 0, 0) + bytes({0, 6}), {2, 3, 1});
    // If the retry mark were lost between notifications, these requests would count under written
    // and read instead.
    QCOMPARE(rig.statTexts(), stats({"op=OP_REREADEX", "wr=1", "rr=1"}));
    QCOMPARE(rig.port.written, bytes({0}) + sector0() + bytes({0}));
    QCOMPARE(rig.sector(2), filled(256, 7));
}

void TestProtocolEngine::portWriteFailureEndsOnlyThatRequest()
{
    Rig rig;
    QStringList reported;
    rig.engine.setErrorReporter([&](const QString& e) { reported << e; });
    rig.port.failAfter = 100; // the 256-byte block of the read cannot be queued
    // A reread, so that the retry mark is set when the failure strikes, with an init behind it.
    rig.port.deliver(rig.engine, request(0x72, 0, 0) + bytes({0x49}));
    QCOMPARE(reported, QStringList{"Output buffer full"});
    // The error byte fitted below the limit of 100; the block behind it did not.
    QCOMPARE(rig.port.written, bytes({0}));
    // The failed read left no trace; the init behind it was served.
    QCOMPARE(rig.statTexts(), stats({"op=OP_INIT"}));
    QVERIFY(rig.engine.isIdle());
    // The retry flag did not leak into the next plain read.
    rig.port.failAfter = -1;
    // Drive 1 is empty, which does not matter here: a retry mark left over would name this request
    // OP_REREAD.
    rig.port.deliver(rig.engine, request(0x52, 1, 0));
    QCOMPARE(rig.stats.text(Statistics::LastOpCode), QString("OP_READ"));
}

void TestProtocolEngine::logTimeStamp()
{
    // The stamp follows the clock across seconds, minutes and days.
    EngineRig rig;
    // Milliseconds are dropped, not rounded: 09.999 still prints 09. The last step goes back to
    // 1999, so the stamp may not assume that time only moves forward.
    const QList<QPair<QDateTime, QString>> steps{
        {QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)), "2024-03-05 14:07:09 OP_INIT"},
        {QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 999)), "2024-03-05 14:07:09 OP_INIT"},
        {QDateTime(QDate(2024, 3, 5), QTime(14, 7, 10, 500)), "2024-03-05 14:07:10 OP_INIT"},
        {QDateTime(QDate(2024, 3, 5), QTime(23, 59, 59)), "2024-03-05 23:59:59 OP_INIT"},
        {QDateTime(QDate(2024, 3, 6), QTime(0, 0, 0)), "2024-03-06 00:00:00 OP_INIT"},
        {QDateTime(QDate(1999, 12, 31), QTime(8, 0, 1)), "1999-12-31 08:00:01 OP_INIT"},
    };
    // One rig serves all steps, so a stamp kept from the step before would show.
    for (const auto& [time, line] : steps) {
        rig.clock.time = time;
        rig.port.deliver(rig.engine, bytes({0x49}));
        QCOMPARE(rig.log.lines.last(), line);
    }
}

// The .moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestProtocolEngine)
#include "tst_protocolengine.moc"
