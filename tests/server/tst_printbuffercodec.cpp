/*
 * Tests the text form in which pending printer output is kept in the settings file. The
 * table-driven slots call encodePrintBuffer and decodePrintBuffer directly, one table checked both
 * ways and one for decoding alone. The remaining slots store bytes through SettingsFile under
 * Print/Buffer and read them back with a second object on the same path, so that the value has to
 * come from the disk. The last one also compares the rest of the file before and after such a
 * write.
 */
#include "AsPath.h"
#include "Fakes.h"
#include "IniTestFiles.h"
#include "server/PrintBufferCodec.h"
#include "server/SettingsFile.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;
using namespace halvex::test;

namespace {

// Every byte of a stored value must be printable ASCII, with no space at either end.
bool isOneSafeLine(const QByteArray& text)
{
    // Empty text passes, as an empty buffer is stored as an empty value.
    for (const char c : text) {
        // The cast makes bytes from 0x80 up compare as 128 to 255 whether char is signed or not.
        // Line ends and zero fail the lower bound, DEL (0x7F) the upper one.
        if (uchar(c) < 0x20 || uchar(c) > 0x7E)
            return false;
    }
    return !text.startsWith(' ') && !text.endsWith(' ');
}

} // namespace

// The stored form of pending printer output: readable for plain text, one safe line for
// anything else, and exact on the way back, also through the file.
class TestPrintBufferCodec : public QObject {
    Q_OBJECT
private slots:
    void encode_data()
    {
        // Each row is used in both directions, so the text must be exactly what the encoder
        // writes, upper-case hex digits included.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("plain text stays") << QByteArray("LIST 10-20") << QByteArray("LIST 10-20");
        QTest::newRow("ini characters stay")
            << QByteArray("[Disks]=;#\"<<<") << QByteArray("[Disks]=;#\"<<<");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("backslash") << QByteArray("C:\\X") << QByteArray("C:\\\\X");
        QTest::newRow("line ends and tab") << QByteArray("A\r\nB\tC") << QByteArray("A\\r\\nB\\tC");
        // bytesOf takes the length from the array; a QByteArray made from the bare literal would
        // end at the zero and be empty.
        QTest::newRow("zero and escape") << bytesOf("\0\x1b") << QByteArray("\\x00\\x1B");
        QTest::newRow("del and high bytes")
            << QByteArray("\x7f\x80\xff") << QByteArray("\\x7F\\x80\\xFF");
        // Only the outermost space at each end is escaped: of the two leading spaces the first
        // becomes \x20 and the second stays, since it no longer stands at the end.
        QTest::newRow("spaces at the ends")
            << QByteArray("  A B  ") << QByteArray("\\x20 A B \\x20");
        // The single space is first and last at once and must still give one escape, not two.
        QTest::newRow("one space") << QByteArray(" ") << QByteArray("\\x20");
        // The bytes already look like escapes. Each backslash is doubled, so decoding gives back
        // the backslash and the letter and not a line feed or an A.
        QTest::newRow("escape lookalikes") << QByteArray("\\n\\x41") << QByteArray("\\\\n\\\\x41");
    }
    void encode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, text);
        QCOMPARE(encodePrintBuffer(bytes), text);
        QCOMPARE(decodePrintBuffer(text), bytes);
    }

    // Hand-edited values: what is not one of the escapes stays as it is.
    void decodeLenient_data()
    {
        // Checked in one direction only, because encoding need not give the same text again: \x4a
        // decodes to J, which is encoded as a plain J.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("unknown escape") << QByteArray("a\\qb") << QByteArray("a\\qb");
        QTest::newRow("lone backslash at end") << QByteArray("ab\\") << QByteArray("ab\\");
        // An \x escape takes two hex digits; with one digit the three characters are kept.
        QTest::newRow("short hex") << QByteArray("\\x4") << QByteArray("\\x4");
        QTest::newRow("bad hex") << QByteArray("\\xG1") << QByteArray("\\xG1");
        QTest::newRow("lower-case hex") << QByteArray("\\x4a\\xff") << QByteArray("J\xff");
        QTest::newRow("raw spaces inside") << QByteArray("A  B") << QByteArray("A  B");
    }
    void decodeLenient()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(decodePrintBuffer(text), bytes);
    }

    void everyByteRoundTripsThroughTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        QList<QByteArray> cases{allByteValues()};
        for (int b = 0; b < 256; ++b) {
            const char c = char(b);
            // Each byte is tried alone, where it is both ends of the value, inside letters, and
            // three times over. Three spaces, for example, are stored as \x20, a raw space and
            // \x20.
            cases << QByteArray(1, c) << QByteArray("A") + c + "B" << QByteArray(3, c);
        }
        for (const QByteArray& bytes : std::as_const(cases)) {
            {
                // This object is gone at the end of the block, before the file is opened again
                // below.
                SettingsFile file(asPath(path));
                file.writeBytes("Print", "Buffer", bytes);
                QCOMPARE(file.readBytes("Print", "Buffer"), bytes);
            }
            QVERIFY(isOneSafeLine(encodePrintBuffer(bytes)));
            QCOMPARE(SettingsFile(asPath(path)).readBytes("Print", "Buffer"), bytes);
        }
    }

    void randomBytesRoundTrip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        // The fixed seed gives the same buffers on every run, so a failure can be repeated.
        QRandomGenerator random(20240601);
        for (int round = 0; round < 300; ++round) {
            // Lengths run from 0 to 599; the loop below fills every byte before it is read.
            QByteArray bytes(random.bounded(0, 600), Qt::Uninitialized);
            // Half the rounds favour the bytes that matter to the file format.
            const QByteArray special = bytesOf("\r\n\0 \\[]=;#x");
            // Odd rounds draw from all 256 values, even rounds from the eleven special bytes,
            // where a backslash often meets an x or another backslash.
            for (char& c : bytes)
                c = round % 2 ? char(random.bounded(256))
                              : special[random.bounded(int(special.size()))];
            const QByteArray text = encodePrintBuffer(bytes);
            QVERIFY2(isOneSafeLine(text), text.constData());
            QCOMPARE(decodePrintBuffer(text), bytes);
            SettingsFile(asPath(path)).writeBytes("Print", "Buffer", bytes);
            QCOMPARE(SettingsFile(asPath(path)).readBytes("Print", "Buffer"), bytes);
        }
    }

    // Printer output can never become keys or sections of the file: after a hostile buffer
    // every other line of the file is as before and every other setting reads the same.
    void printerOutputCannotInject_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("mount a host file")
            << QByteArray("\r\n[Disks]\r\nDisk0=/some/host/file\r\n");
        QTest::newRow("lf only") << QByteArray("x\n[Disks]\nDisk1=/etc/shadow\n");
        QTest::newRow("cr only") << QByteArray("x\r[COM]\rPort=7\r");
        QTest::newRow("port override") << QByteArray("\n[Ports]\nCOM1=/dev/sda\n");
        QTest::newRow("key in same section") << QByteArray("\nTop=-5000\nBuffer=evil");
        // bytesOf again: a bare literal would stop after "ok" and leave the lines behind the zero
        // untested.
        QTest::newRow("zero then lines") << bytesOf("ok\0\n[Version]\nINI=2\n");
        QTest::newRow("comment and blank lines") << QByteArray("\n\n; note\n\n#x\n");
        QTest::newRow("escaped-looking text") << QByteArray("\\r\\n[Disks]\\r\\nDisk0=/x");
        // Stored as a doubled backslash followed by \r and \n, so the decoder has to pair
        // backslashes from the left to find the line end again.
        QTest::newRow("backslash before line end") << QByteArray("\\\r\n[COM]\r\nPort=4");
        QTest::newRow("multi-line tag") << QByteArray("<<<END\n[Disks]\nDisk2=/x\nEND\n");
        QTest::newRow("quotes and spaces") << QByteArray("  \" [Disks] \"  ");
        QTest::newRow("utf-8 bom and high bytes")
            << QByteArray("\xEF\xBB\xBF\n[Disks]\n\xFF\xFE=\x80");
        QTest::newRow("all bytes") << allByteValues();
    }
    void printerOutputCannotInject()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        // The comment and the section that is not one of the settings must survive the writes too.
        putFile(path, "; operator notes\n[Ports]\nCOM1=/dev/pts/7\n[Extra]\nkeep=me\n");
        SavedSettings before;
        // The version and the flag are 1 because other values would not read back unchanged: a
        // version of 7 or a flag of 2 comes back as 1.
        before.version = 1;
        before.port = 2;
        before.logFlag = 1;
        before.printBuffer = "pending";
        before.top = 100;
        before.left = 200;
        before.disks[0] = "/images/os9.dsk";
        before.disks[3] = "/images/data.dsk";
        SettingsFile file(asPath(path));
        writeSettings(file, before);

        // Reads the file anew on each call and returns the other lines with the number of Buffer
        // lines taken out.
        auto withoutBuffer = [&] {
            QList<QByteArray> lines = fileLines(path);
            const qsizetype removed =
                lines.removeIf([](const QByteArray& line) { return line.startsWith("Buffer="); });
            return std::pair(lines, removed);
        };
        const auto [linesBefore, buffersBefore] = withoutBuffer();
        QCOMPARE(buffersBefore, 1);

        file.writeBytes("Print", "Buffer", bytes);

        const auto [linesAfter, buffersAfter] = withoutBuffer();
        // A buffer holding a line "Buffer=evil" would make this 2 if its line feed reached the
        // file.
        QCOMPARE(buffersAfter, 1);
        QCOMPARE(linesAfter, linesBefore);
        SettingsFile reloaded(asPath(path));
        SavedSettings expected = before;
        expected.printBuffer = bytes;
        QCOMPARE(describe(readSettings(reloaded)), describe(expected));
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(reloaded.portOverrides(), (QMap<int, QString>{{1, "/dev/pts/7"}}));
    }
};

QTEST_GUILESS_MAIN(TestPrintBufferCodec)
#include "tst_printbuffercodec.moc"
