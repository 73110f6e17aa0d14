/*
 * Checks how SettingsFile and the functions built on it (readSettings, writeSettings,
 * snapshotSettings, writeChangedSettings) treat real files in temporary folders. A typical test
 * puts raw bytes on disk, opens them through a SettingsFile, reads or writes, and then judges the
 * result through a second, freshly built object or the raw lines, so that a value held only in
 * memory cannot pass for a stored one. Slots ending in _data fill the table whose rows Qt Test
 * feeds one by one to the slot of the same name. Whole sets of settings are compared through the
 * text that describe makes of them. The tests share no files; the one state that outlives a test
 * is the environment variable set in the last one.
 */
#include "AsPath.h"
#include "Fakes.h"
#include "IniTestFiles.h"
#include "platform/NativePath.h"
#include "server/SettingsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvex;
using namespace halvex::test;

// Lets a SavedSettings be a column of a test table, which badFilesReadAndKeep_data relies on. The
// macro has to stand outside every namespace and name the type in full.
Q_DECLARE_METATYPE(halvex::SavedSettings)

namespace {

// Passed as the default to readInteger, so getting it back means that the value was refused or
// absent. It works only while no row of readInteger_data expects -7 as a properly read number.
constexpr int sentinel = -7;
using PortMap = QMap<int, QString>;

// True when `wanted` appears in `lines` in this order (other lines may lie between).
bool containsInOrder(const QList<QByteArray>& lines, const QList<QByteArray>& wanted)
{
    // Counts the wanted lines found so far and so also points at the next one to look for. Taking
    // the earliest match each time is enough to decide the order: with lines a, b, c and wanted a,
    // c it goes 1, 1, 2 and the answer is true; with wanted c, a it ends at 1 and the answer is
    // false. An empty list is found at once.
    qsizetype at = 0;
    for (const QByteArray& line : lines) {
        // The bound comes first because `at` equals the size once everything is found, and the
        // index would then be out of range. One line advances the count by one at most, so a line
        // wanted twice must be there twice.
        if (at < wanted.size() && line == wanted[at])
            ++at;
    }
    return at == wanted.size();
}

// The seed fixes the sequence, so each run tests the same bytes and a failure can be repeated. It
// also keeps the expected result stable: the row that uses this data counts on no line of it being
// read as a setting.
QByteArray randomBinary(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    // The bytes start undefined, which is fine only because the loop below sets each of them.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// The set of values that the write tests store and read back. It mixes a negative number, a path
// with a space, one with a non-ASCII letter, and disk slots left at their defaults between filled
// ones. The print buffer contains quotes, a line end and a zero byte, none of which may break the
// line structure of the file.
SavedSettings sample()
{
    SavedSettings s;
    s.version = 1;
    s.port = 4;
    s.baud = 38400;
    s.logFlag = 1;
    s.statsFlag = 0;
    s.printBuffer = bytesOf("10 PRINT \"HI\"\r\n\0");
    s.top = -20;
    s.left = 1900;
    s.disks[0] = "/images/boot disk.dsk";
    s.disks[2] = QString::fromUtf8("/images/d\u00e9mo.os9");
    return s;
}

} // namespace

// The settings file object: value types, names, bad files, what a write keeps, and
// refused writes.
class TestSettingsFile : public QObject {
    Q_OBJECT
private slots:
    // Where the lock, the key folder and a missing folder of a settings path are made.
    void pathFolder_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("folder");
        // A path without a slash still needs a folder that can be opened, so the answer is "." and
        // not an empty string.
        QTest::newRow("bare name") << QByteArray("halvex.ini") << QByteArray(".");
        QTest::newRow("relative") << QByteArray("conf/halvex.ini") << QByteArray("conf");
        // Cutting at the last slash would leave nothing here; the slash itself has to stay.
        QTest::newRow("in the root") << QByteArray("/halvex.ini") << QByteArray("/");
        // Only the last component is cut off. The doubled slashes stay as they are, and the byte
        // E9, which is not valid UTF-8 here, must pass through unchanged.
        QTest::newRow("doubled slashes")
            << QByteArray("/home//u//caf\xE9.ini") << QByteArray("/home//u");
        QTest::newRow("Latin-1 folder")
            << QByteArray("/t/d\xE9j\xE0/h.ini") << QByteArray("/t/d\xE9j\xE0");
    }
    void pathFolder()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, folder);
        QCOMPARE(BytePath(path).folder().bytes(), folder);
        // Joining a name to the folder and cutting it off again has to give the same folder, also
        // for the special cases "." and "/".
        QCOMPARE(BytePath(folder).child("halvex.ini").folder().bytes(), folder);
        // The text shown to a user must lead back to the same bytes, even where the path is not
        // valid UTF-8.
        QCOMPARE(BytePath::fromUserText(BytePath(path).displayText()).bytes(), path);
    }

    void readInteger_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("expected");
        // Rows that expect the sentinel state that a value is taken whole or not at all: "12abc"
        // gives the default, not 12.
        QTest::newRow("decimal") << QByteArray("115200") << 115200;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("negative") << QByteArray("-1") << -1;
        QTest::newRow("plus sign") << QByteArray("+7") << 7;
        QTest::newRow("leading zeros") << QByteArray("0042") << 42;
        QTest::newRow("spaces around") << QByteArray(" \t 12 \t") << 12;
        QTest::newRow("dollar hex") << QByteArray("$1F") << 31;
        QTest::newRow("0x hex") << QByteArray("0x1f") << 31;
        QTest::newRow("0X hex") << QByteArray("0X1F") << 31;
        // Hex covers the full 32 bits and is read as a two's complement pattern, so FFFFFFFF, with
        // all bits set, becomes -1. Decimal has only the signed range: 2147483648 is refused below
        // although the hex form of the same number, $80000000, has 32 bits.
        QTest::newRow("hex top bit") << QByteArray("$FFFFFFFF") << -1;
        QTest::newRow("hex largest") << QByteArray("0x7fffffff") << 2147483647;
        QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
        // Written as a long long because 2147483648 by itself does not fit an int; the cast then
        // brings the negated value into range.
        QTest::newRow("smallest") << QByteArray("-2147483648") << int(-2147483648LL);
        QTest::newRow("above 32 bits") << QByteArray("2147483648") << sentinel;
        QTest::newRow("below 32 bits") << QByteArray("-2147483649") << sentinel;
        QTest::newRow("hex above 32 bits") << QByteArray("$100000000") << sentinel;
        QTest::newRow("empty") << QByteArray("") << sentinel;
        QTest::newRow("word") << QByteArray("abc") << sentinel;
        QTest::newRow("trailing text") << QByteArray("12abc") << sentinel;
        QTest::newRow("exponent") << QByteArray("1e99") << sentinel;
        QTest::newRow("decimal point") << QByteArray("1.5") << sentinel;
        QTest::newRow("inner space") << QByteArray("1 2") << sentinel;
        QTest::newRow("dollar alone") << QByteArray("$") << sentinel;
        QTest::newRow("0x alone") << QByteArray("0x") << sentinel;
        QTest::newRow("signed hex") << QByteArray("-$10") << sentinel;
        QTest::newRow("hex with sign inside") << QByteArray("0x-1") << sentinel;
        QTest::newRow("hex digits without prefix") << QByteArray("1F") << sentinel;
        QTest::newRow("two signs") << QByteArray("+-1") << sentinel;
        QTest::newRow("sign alone") << QByteArray("-") << sentinel;
        // These two bytes are the UTF-8 form of U+0663, a decimal digit in Unicode. Only the ASCII
        // digits count, so a Unicode-aware digit test would fail this row.
        QTest::newRow("non-ascii digit") << QByteArray("\xd9\xa3") << sentinel;
    }
    void readInteger()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        // The value is put in raw, so the spaces and tabs of a row reach the reader as they would
        // from a file edited by hand.
        putFile(path, "[Position]\nTop=" + value + "\n");
        const SettingsFile file(asPath(path));
        QCOMPARE(file.readInteger("Position", "Top", sentinel), expected);
        // A missing key and a missing section both lead to the default, just as an unreadable
        // value does.
        QCOMPARE(file.readInteger("Position", "Left", sentinel), sentinel);
        QCOMPARE(file.readInteger("Nowhere", "Top", sentinel), sentinel);
    }

    void namesIgnoreCase_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("as written") << QByteArray("[COM]\nPort=3\n");
        QTest::newRow("lower case") << QByteArray("[com]\nport=3\n");
        QTest::newRow("upper case") << QByteArray("[COM]\nPORT=3\n");
        QTest::newRow("mixed, spaces") << QByteArray("[ cOm ]\n  pOrT = 3\n");
    }
    void namesIgnoreCase()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        putFile(path, content);
        SettingsFile file(asPath(path));
        QCOMPARE(file.readInteger("COM", "Port", 0), 3);
        // A write replaces the key that is there instead of adding a second one.
        file.writeInteger("COM", "Port", 5);
        // A new object reads what is on disk, and it asks with yet another spelling of both names.
        QCOMPARE(SettingsFile(asPath(path)).readInteger("com", "PORT", 0), 5);
        const QList<QByteArray> lines = fileLines(path);
        // Section and key, nothing else: an added second key would make three lines.
        QCOMPARE(lines.size(), 2);
        // Either spelling of the key is accepted after the write, but the spaces around the equals
        // sign must be gone, also in the row that starts with them.
        QVERIFY(lines[1].toLower() == "port=5");
    }

    void readString_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        // The default stands in for a missing key only. The next row has the key with nothing
        // after it, and that gives an empty string instead.
        QTest::newRow("missing key") << QByteArray("[Disks]\n") << "default";
        QTest::newRow("empty value") << QByteArray("[Disks]\nDisk0=\n") << "";
        QTest::newRow("path") << QByteArray("[Disks]\nDisk0=/a b/c.dsk\n") << "/a b/c.dsk";
        QTest::newRow("utf-8") << QByteArray("[Disks]\nDisk0=/d\xc3\xa9mo.dsk\n")
                               << QString::fromUtf8("/d\u00e9mo.dsk");
        QTest::newRow("emoji, outside the BMP")
            << QByteArray("[Disks]\nDisk0=/\xf0\x9f\x92\xbe.dsk\n")
            << QString::fromUtf8("/\U0001F4BE.dsk");
        QTest::newRow("2047 characters kept") << "[Disks]\nDisk0=" + QByteArray(2047, 'a') + "\n"
                                              << QString(2047, 'a');
        QTest::newRow("3000 characters kept whole")
            << "[Disks]\nDisk0=" + QByteArray(3000, 'a') + "\n"
            << QString(3000, 'a');
    }
    void readString()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        putFile(path, content);
        QCOMPARE(SettingsFile(asPath(path)).readString("Disks", "Disk0", "default"), expected);
    }

    // Paths are bytes: a value that is not UTF-8, or longer than 2,047 bytes, names
    // exactly the bytes of the file, and a write puts the same bytes back.
    void pathBytesKept_data()
    {
        QTest::addColumn<QByteArray>("value");
        // E9 opens a three-byte sequence in UTF-8 but a dot follows it, so an ordinary decoder
        // would put a replacement character here and the path would no longer name the file.
        QTest::newRow("latin-1") << QByteArray("/home/u/caf\xe9.dsk");
        QTest::newRow("utf-8") << QByteArray("/home/u/d\xc3\xa9mo.dsk");
        // U+1F4BE: its low surrogate, DCBE, looks like the escape of byte 0xBE on its own.
        QTest::newRow("emoji, outside the BMP") << QByteArray("/home/u/\xf0\x9f\x92\xbe.dsk");
        // One sequence is broken off by the dot and another by the end of the value; both
        // leftovers must survive.
        QTest::newRow("cut utf-8 sequence") << QByteArray("/a/\xc3.dsk\xe2\x82");
        // Decoded naively these three bytes give DC80, the same code unit that would stand for a
        // lone byte 0x80. Turned back into bytes that would be one byte instead of three, so each
        // of the three has to be kept separately.
        QTest::newRow("encoded surrogate") << QByteArray("/a/\xed\xb2\x80.dsk");
        QTest::newRow("every high byte") << "/a/" + test::allByteValues().mid(0x80);
        QTest::newRow("4000 bytes") << "/" + QByteArray(3999, 'p');
        QTest::newRow("3000 bytes, latin-1") << "/" + QByteArray(2998, '\xe9') + "x";
    }
    void pathBytesKept()
    {
        QFETCH(QByteArray, value);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        // The same value stands in two sections because it is read along two routes, readString
        // for the disk and portOverrides for the port.
        const QByteArray content = "[Ports]\nCOM3=" + value + "\n[Disks]\nDisk0=" + value + "\n";
        putFile(path, content);
        SettingsFile file(asPath(path));
        const QString disk = file.readString("Disks", "Disk0", "");
        QCOMPARE(nativePath(disk), value);
        QCOMPARE(nativePath(file.portOverrides().value(3)), value);
        // The same bytes go back.
        file.writeString("Disks", "Disk0", disk);
        QVERIFY(fileLines(path).contains("Disk0=" + value));
        // The full write carries the disk path through SavedSettings as text, while the COM3 line
        // is merely kept. Both must come out with the bytes they had.
        const SavedSettings s = readSettings(file);
        writeSettings(file, s);
        QVERIFY(fileLines(path).contains("Disk0=" + value));
        QVERIFY(fileLines(path).contains("COM3=" + value));
    }

    // Not a regular file, or too large: nothing is read, the reason is given, the file is
    // never replaced, and nothing waits.
    void oddFilesNotReadNorReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        // A piece of the text expected in loadProblem, which also has to name the path.
        QTest::addColumn<QString>("reason");
        QTest::newRow("fifo") << "fifo"
                              << "a FIFO";
        QTest::newRow("folder") << "folder"
                                << "a folder";
        QTest::newRow("link to /dev/zero") << "zero"
                                           << "a character device";
        QTest::newRow("just over the limit") << "big"
                                             << "larger than 4 MiB";
        QTest::newRow("50 MB") << "huge"
                               << "larger than 4 MiB";
    }
    void oddFilesNotReadNorReplaced()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        const QByteArray native = QFile::encodeName(path);
        QByteArray big;
        if (kind == "fifo") {
            // Opening a FIFO for reading normally waits until someone opens it for writing, and
            // nobody does here. A plain open would hang the test.
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == "zero") {
            // /dev/zero never reaches an end, so reading until the end would not stop. The kind of
            // file has to be judged by what the link leads to, not by the link.
            QVERIFY(QFile::link("/dev/zero", path));
        } else {
            // The three leading lines take 21 bytes. The small case adds 1048576 lines of 4 bytes,
            // exactly 4 MiB, so the file is 21 bytes over; the large one adds 12500000 lines,
            // which makes 50 MB.
            big = "[COM]\nPort=3\n[Extra]\n" +
                  QByteArray("k=v\n").repeated(kind == "big" ? (4 << 20) / 4 : 50'000'000 / 4);
            putFile(path, big);
        }
        // Started before the object is built, so that loading, reading and the refused write all
        // fall under the two-second bound further down.
        QElapsedTimer clock;
        clock.start();
        SettingsFile file(asPath(path));
        QVERIFY2(file.loadProblem().contains(reason), qPrintable(file.loadProblem()));
        QVERIFY2(file.loadProblem().contains(path), qPrintable(file.loadProblem()));
        QCOMPARE(describe(readSettings(file)), describe(SavedSettings()));
        QString message;
        try {
            writeSettings(file, sample());
        } catch (const SettingsWriteError& e) {
            message = QString::fromUtf8(e.what());
        }
        // The message is still empty if nothing was thrown, so this also fails when the write is
        // wrongly accepted.
        QCOMPARE(message, QString("Unable to write to halvex.ini"));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        struct stat st {};
        // lstat looks at the path itself. With stat the link would be followed, and a link
        // replaced by something else could go unnoticed.
        QCOMPARE(::lstat(native.constData(), &st), 0);
        if (kind == "fifo")
            QVERIFY(S_ISFIFO(st.st_mode));
        else if (kind == "folder")
            QVERIFY(S_ISDIR(st.st_mode));
        else if (kind == "zero")
            QCOMPARE(QFileInfo(path).symLinkTarget(), QString("/dev/zero"));
        else
            QVERIFY(fileBytes(path) == big);
    }

    // A file near the limit: read and kept, and the exit costs one write of the file for
    // the twelve keys and no second read of it (the time it takes is only reported here;
    // build types and machine load make it no yardstick).
    void largeFileExitIsQuick()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        // The 4096 bytes held back leave room for the section names, the Port line and what
        // writeSettings adds, so the file is under the limit after the write as well. With a limit
        // of 4 MiB this gives (4194304 - 4096) / 13 = 322323 lines.
        const qsizetype lines = (SettingsFile::kMaxFileSize - 4096) / 13; // 13 bytes a line
        QByteArray text = "[Extra]\n";
        // Padding the number to seven digits keeps each line at 13 bytes: the k, seven digits, and
        // five for "=val" with its line feed.
        for (qsizetype i = 0; i < lines; ++i)
            text += "k" + QByteArray::number(i).rightJustified(7, '0') + "=val\n";
        text += "[COM]\nPort=2\n";
        putFile(path, text);
        SettingsFile file(asPath(path));
        QVERIFY(file.loadProblem().isEmpty());
        QCOMPARE(readSettings(file).port, 2);

        // The same size and time with another value: a second read would carry it over.
        const QByteArray native = nativePath(path);
        // Taken before the file is swapped, since putFile changes the modification time that has
        // to be put back afterwards.
        struct stat before {};
        QCOMPARE(::stat(native.constData(), &before), 0);
        QByteArray changed = text;
        // Both values have three letters, so the size stays equal; with the times restored too,
        // size and time give no sign of the swap.
        changed.replace("k0000000=val", "k0000000=new");
        putFile(path, changed);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);

        // Every file that is written and every rename in the folder.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The watch starts only after the setup has written the file, so those writes are not
        // counted.
        QVERIFY(watch >= 0);
        // The folder is watched and not the file, because a rename puts a new file under the name
        // and a watch on the old one would miss it.
        QVERIFY(::inotify_add_watch(watch, nativePath(dir.path()).constData(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO) >= 0);
        QElapsedTimer clock;
        clock.start();
        writeSettings(file, sample());
        qInfo("the exit's write of a %lld byte file: %lld ms", qlonglong(text.size()),
              clock.elapsed());
        int writes = 0;
        // Aligned because the buffer is read as inotify_event records; one read can deliver
        // several of them.
        alignas(inotify_event) char events[4096];
        // The descriptor does not block, so read fails once the queue is empty and the loop ends.
        // The events of the write are already queued when writeSettings returns.
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // The name is padded with zeros, and building a QByteArray from the pointer stops
                // at the first one. Events for a temporary file have another name and do not
                // count.
                if (event->len > 0 && QByteArray(event->name) == "halvex.ini")
                    ++writes; // renamed over it, or written in place
                // Records differ in length: the fixed header, then `len` bytes of name including
                // the padding.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        ::close(watch);
        QCOMPARE(writes, 1);

        const SettingsFile again(asPath(path));
        QCOMPARE(describe(readSettings(again)), describe(sample()));
        // "val" is the value from the first load. "new" here would mean that the write had read
        // the swapped file again. The last key is checked too, so a tail cut off would show.
        QCOMPARE(again.readString("Extra", "k0000000", ""), QString("val"));
        QCOMPARE(again.readString("Extra",
                                  "k" + QByteArray::number(lines - 1).rightJustified(7, '0'), ""),
                 QString("val"));
    }

    // The program never writes a file that its next start would refuse to read.
    void neverWritesBeyondTheLimit()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        SettingsFile file(asPath(path));
        SavedSettings s = sample();
        // The buffer alone is as long as the whole file may be, so with its key and section the
        // text must exceed the limit.
        s.printBuffer = QByteArray(SettingsFile::kMaxFileSize, 'x');
        QString message;
        try {
            writeSettings(file, s);
        } catch (const SettingsWriteError& e) {
            message = QString::fromUtf8(e.what());
        }
        QCOMPARE(message, QString("Unable to write to halvex.ini"));
        const SettingsFile again(asPath(path));
        QVERIFY(again.loadProblem().isEmpty());
        // The disk path and the position in the sample are short and would fit. Their absence
        // shows that the write is refused as a whole and not key by key.
        QCOMPARE(again.readString("Disks", "Disk0", "absent"), QString("absent")); // none written
        QCOMPARE(again.readString("Print", "Buffer", "absent"), QString("absent"));
        QCOMPARE(again.readString("Position", "Top", "absent"), QString("absent"));
    }

    // A string value can never add lines to the file.
    void writeString_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "/images/a.dsk"
                               << "/images/a.dsk";
        QTest::newRow("equals and brackets") << "/x/[a]=b;c.dsk"
                                             << "/x/[a]=b;c.dsk";
        // The length of 9 is given explicitly, since the zero would otherwise end the string
        // before the write ever saw it. What is stored is the part before the zero.
        QTest::newRow("zero ends the value") << QString::fromLatin1("/a.dsk\0/b", 9) << "/a.dsk";
        // A value with a line break is not cut at the break but stored as empty. Otherwise the
        // rest would become lines of its own, here a port override.
        QTest::newRow("line feed") << "/a\n[Ports]\nCOM1=/dev/sda"
                                   << "";
        QTest::newRow("carriage return") << "/a\r[COM]\rPort=9"
                                         << "";
    }
    void writeString()
    {
        QFETCH(QString, value);
        QFETCH(QString, stored);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        putFile(path, "[Disks]\nDisk1=/keep.dsk\n");
        SettingsFile(asPath(path)).writeString("Disks", "Disk0", value);
        const SettingsFile file(asPath(path));
        QCOMPARE(file.readString("Disks", "Disk0", "missing"), stored);
        // The section, the kept Disk1 and the new Disk0. Reading "" and not "missing" above shows
        // that the key is written even when its value is dropped.
        QCOMPARE(fileLines(path).size(), 3);
        QCOMPARE(file.readString("Disks", "Disk1", ""), QString("/keep.dsk"));
    }

    // Bad and unusual files: what can be read is read, the rest takes its default, and a
    // write keeps everything that the program does not own.
    void badFilesReadAndKeep_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<SavedSettings>("expected");
        QTest::addColumn<QList<QByteArray>>("kept"); // lines still there after a write, in order
        using L = QList<QByteArray>;
        const SavedSettings defaults;
        // Builds an expected result from the defaults and the few fields a row changes, so each
        // row shows just what its content should set.
        auto with = [&](auto change) {
            SavedSettings s;
            change(s);
            return s;
        };

        QTest::newRow("empty") << QByteArray() << defaults << L{};
        QTest::newRow("binary") << randomBinary(4096, 7) << defaults << L{};
        // The line feed before [Extra] ends the junk, and reading recovers from there. The junk
        // itself is not in the list of lines that must be kept.
        QTest::newRow("binary, then settings")
            << bytesOf("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\x01\xff\n[Extra]\nkeep=1\n[COM]\nPort=3\n")
            << with([](SavedSettings& s) { s.port = 3; }) << L{"[Extra]", "keep=1"};
        // What follows the zero is ignored up to the next line end, so Port reads as 2 and Baud on
        // the following line still counts.
        QTest::newRow("zero byte ends a line")
            << bytesOf("[COM]\nPort=2\0garbage\nBaud=57600\n") << with([](SavedSettings& s) {
                   s.port = 2;
                   s.baud = 57600;
               })
            << L{};
        // The last line counts even without a line end, so a file cut off there yields a shortened
        // path.
        QTest::newRow("cut in a value") << QByteArray("[COM]\nPort=3\n[Disks]\nDisk0=/images/a.d")
                                        << with([](SavedSettings& s) {
                                               s.port = 3;
                                               s.disks[0] = "/images/a.d";
                                           })
                                        << L{};
        // "Lef" has no equals sign and sets nothing; the complete lines before it keep their
        // effect.
        QTest::newRow("cut in a key") << QByteArray("[Position]\nTop=12\nLef")
                                      << with([](SavedSettings& s) { s.top = 12; }) << L{};
        QTest::newRow("cut in a section name") << QByteArray("[Position]\nTop=12\n[Dis")
                                               << with([](SavedSettings& s) { s.top = 12; }) << L{};
        // Sections of the same name act as one. Port comes from the first, Baud is found in the
        // second, and after a write Other=x stands ahead of [Extra], which means it has moved up
        // into the first [COM].
        QTest::newRow("duplicate sections")
            << QByteArray("[COM]\nPort=1\n[Extra]\na=1\n[com]\nPort=2\nBaud=57600\nOther=x\n")
            << with([](SavedSettings& s) {
                   s.port = 1;
                   s.baud = 57600;
               })
            << L{"[COM]", "Other=x", "[Extra]", "a=1"};
        // For a repeated key the first one counts. Repeated keys that the program does not own are
        // both kept, in their order.
        QTest::newRow("duplicate keys")
            << QByteArray("[Position]\nTop=5\nTop=6\n[Extra]\nk=1\nk=2\n")
            << with([](SavedSettings& s) { s.top = 5; }) << L{"[Extra]", "k=1", "k=2"};
        // Reading does not check whether a number makes sense: 99, -1 and 256 are passed on. Only
        // text that is no 32-bit integer, such as 1e99 or 99999999999, falls back to the default.
        QTest::newRow("values out of range")
            << QByteArray("[COM]\nPort=99\nBaud=-1\n[Position]\nTop=1e99\nLeft=99999999999\n"
                          "[Logging]\nLogFlag=256\nStatsFlag=-1\n")
            << with([](SavedSettings& s) {
                   s.port = 99;
                   s.baud = -1;
                   s.logFlag = 256;
                   s.statsFlag = -1;
               })
            << L{};
        QTest::newRow("empty values")
            << QByteArray("[COM]\nPort=\nBaud=\n[Disks]\nDisk0=\n[Print]\nBuffer=\n") << defaults
            << L{};
        // Nobody looks for the image while reading, and a relative path is not made absolute.
        QTest::newRow("images in missing folders")
            << QByteArray("[Disks]\nDisk0=/no/such/folder/a.dsk\nDisk3=relative/b.dsk\n")
            << with([](SavedSettings& s) {
                   s.disks[0] = "/no/such/folder/a.dsk";
                   s.disks[3] = "relative/b.dsk";
               })
            << L{};
        // 1 and 0x2 turn the protection on; 256 and a word leave it at the default.
        QTest::newRow("write protection")
            << QByteArray("[Disks]\nDisk0=/a.dsk\nProtect0=1\nProtect1=0x2\nProtect2=256\n"
                          "Protect3=yes\n")
            << with([](SavedSettings& s) {
                   s.disks[0] = "/a.dsk";
                   s.protect[0] = true;
                   s.protect[1] = true;
               })
            << L{};
        QTest::newRow("newer version") << QByteArray("[Version]\nINI=2\n")
                                       << with([](SavedSettings& s) { s.version = 2; }) << L{};
        QTest::newRow("crlf, spaces, tabs")
            << QByteArray("[COM]\r\nPort = 4 \r\n  Baud=\t57600\r\n") << with([](SavedSettings& s) {
                   s.port = 4;
                   s.baud = 57600;
               })
            << L{};
        QTest::newRow("lone cr line ends")
            << QByteArray("[COM]\rPort=3\rBaud=38400\r") << with([](SavedSettings& s) {
                   s.port = 3;
                   s.baud = 38400;
               })
            << L{};
        // The three signature bytes must not hide the section name when reading, yet they stay in
        // front of it when the file is written.
        QTest::newRow("utf-8 signature")
            << QByteArray("\xEF\xBB\xBF[COM]\nPort=2\n[Extra]\nname=\xc3\xa9\n")
            << with([](SavedSettings& s) { s.port = 2; })
            << L{"\xEF\xBB\xBF[COM]", "[Extra]", "name=\xc3\xa9"};
        // Comments, unknown keys and lines before the first section survive in place. The kept
        // port line loses the spaces around its equals sign: "com3 = /dev/pts/4" comes out as
        // "com3=/dev/pts/4". NoValueLine is not in the list, so this row does not settle what
        // becomes of it.
        QTest::newRow("unknown content")
            << QByteArray("; Halvex settings\n; kept by hand\n\n"
                          "orphan=before any section\n"
                          "[COM]\n; the cable on the left\nPort=2\nParity=none\n\n"
                          "; my overrides\n[Ports]\nCOM2=/dev/serial/by-id/usb-FTDI_1\n"
                          "com3 = /dev/pts/4\n\n"
                          "[Tools]\n# editor\nEditor=vi\nNoValueLine\n\n"
                          "; last words\n\n; really last\n")
            << with([](SavedSettings& s) { s.port = 2; })
            << L{"; Halvex settings",
                 "; kept by hand",
                 "orphan=before any section",
                 "[COM]",
                 "; the cable on the left",
                 "Parity=none",
                 "; my overrides",
                 "[Ports]",
                 "COM2=/dev/serial/by-id/usb-FTDI_1",
                 "com3=/dev/pts/4",
                 "[Tools]",
                 "# editor",
                 "Editor=vi",
                 "; last words",
                 "; really last"};
    }
    void badFilesReadAndKeep()
    {
        QFETCH(QByteArray, content);
        QFETCH(SavedSettings, expected);
        QFETCH(QList<QByteArray>, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        putFile(path, content);
        SettingsFile file(asPath(path));
        QCOMPARE(describe(readSettings(file)), describe(expected));

        const SavedSettings written = sample();
        writeSettings(file, written);
        const QList<QByteArray> lines = fileLines(path);
        QVERIFY2(containsInOrder(lines, kept), fileBytes(path).constData());
        // Whatever state the file was in, one write must leave it fully readable, with the
        // sample's values replacing the bad ones.
        QCOMPARE(describe(readSettings(SettingsFile(asPath(path)))), describe(written));

        // Writing again changes nothing: kept lines are neither lost nor repeated.
        const QByteArray once = fileBytes(path);
        writeSettings(file, written);
        QCOMPARE(fileBytes(path), once);
    }

    // The exit writes what the run changed and what the file lacks; a hand edit of the
    // file meanwhile stays. Without an edit the file comes out as a full write makes it.
    void exitWritesWhatChanged_data()
    {
        QTest::addColumn<QByteArray>("editFrom");
        QTest::addColumn<QByteArray>("editTo");
        QTest::addColumn<int>("runBaud"); // 0: the run keeps the rate it read
        QTest::addColumn<QList<QByteArray>>("expected");
        QTest::newRow("no hand edit") << QByteArray() << QByteArray() << 0 << QList<QByteArray>{};
        // Disk0 is the last line of the content, so the replacement also appends a comment and a
        // new section behind it.
        QTest::newRow("hand edit kept")
            << QByteArray("Disk0=/a.dsk") << QByteArray("Disk0=/b.dsk\n; mine\n[Mine]\nk=v") << 0
            << QList<QByteArray>{"Disk0=/b.dsk", "; mine", "k=v", "Baud=57600"};
        // The run goes from 57600 to 38400 while the hand edit says 115200. The run's value is
        // written because it differs from the snapshot; Disk0 is untouched by both.
        QTest::newRow("the run's change wins")
            << QByteArray("Baud=57600") << QByteArray("Baud=115200") << 38400
            << QList<QByteArray>{"Baud=38400", "Disk0=/a.dsk"};
        // The run did not change Port, so the snapshot alone would give no reason to write it. It
        // comes back because the file no longer has the key.
        QTest::newRow("a key taken out is written back")
            << QByteArray("Port=3\n") << QByteArray() << 0 << QList<QByteArray>{"Port=3"};
    }
    void exitWritesWhatChanged()
    {
        QFETCH(QByteArray, editFrom);
        QFETCH(QByteArray, editTo);
        QFETCH(int, runBaud);
        QFETCH(QList<QByteArray>, expected);
        const QByteArray content = "; top\n[COM]\nPort=3\nBaud=57600\n[Logging]\nLogFlag=2\n"
                                   "[Disks]\nDisk0=/a.dsk\n";
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        putFile(path, content);
        SettingsFile file(asPath(path));
        SavedSettings s = readSettings(file);
        // Must be taken before the run's change and before the hand edit, as it is what
        // writeChangedSettings compares the settings with.
        const SettingsSnapshot start = snapshotSettings(file);
        if (runBaud)
            s.baud = runBaud;
        // With no edit to look for, the expected bytes come from a second file with the same
        // content that gets a full write.
        if (editFrom.isEmpty()) {
            // As a full write of the same values makes it.
            const QString full = dir.filePath("full.ini");
            putFile(full, content);
            SettingsFile fullFile(asPath(full));
            writeSettings(fullFile, s);
            writeChangedSettings(file, s, start);
            QCOMPARE(fileBytes(path), fileBytes(full));
            return;
        }
        QByteArray edited = content;
        edited.replace(editFrom, editTo);
        // Changes the file behind the back of the open object, which still holds the earlier
        // content. The write that follows has to work on what is on disk now.
        putFile(path, edited);
        writeChangedSettings(file, s, start);
        const QList<QByteArray> lines = fileLines(path);
        for (const QByteArray& line : expected)
            QVERIFY2(lines.contains(line), fileBytes(path).constData());
        // The content has LogFlag=2 and no row touches it, yet 1 is expected in the file.
        QVERIFY(lines.contains("LogFlag=1")); // as read, but stored in its own form
    }

    void portOverrides_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<PortMap>("expected");
        using M = PortMap;
        QTest::newRow("no section") << QByteArray("[COM]\nPort=1\n") << M{};
        QTest::newRow("overrides")
            << QByteArray("[Ports]\nCOM5=/dev/serial/by-id/usb-FTDI_x\ncom1=/dev/pts/7\n")
            << M{{1, "/dev/pts/7"}, {5, "/dev/serial/by-id/usb-FTDI_x"}};
        // 12 is the highest number accepted and 1 the lowest, as the next row shows with COM13 and
        // COM0.
        QTest::newRow("section in lower case")
            << QByteArray("[ports]\nCom12=/dev/ttyX\n") << M{{12, "/dev/ttyX"}};
        // The number must be written plainly: a leading zero, a letter or a space before it makes
        // the key some other name, which is ignored and not reported.
        QTest::newRow("other names ignored")
            << QByteArray("[Ports]\nCOM0=/a\nCOM13=/b\nCOM05=/c\nCOMx=/d\nCOM 3=/e\nLPT1=/f\n")
            << M{};
        // An empty override does not enter the map as an empty path; the port is simply not
        // overridden.
        QTest::newRow("empty value ignored, spaces trimmed")
            << QByteArray("[Ports]\nCOM2=\nCOM3= /dev/ttyS9 \n") << M{{3, "/dev/ttyS9"}};
        QTest::newRow("only the Ports section") << QByteArray("[COM]\nCOM1=/x\n[Ports]\n") << M{};
        QTest::newRow("duplicate key: first")
            << QByteArray("[Ports]\nCOM1=/a\nCOM1=/b\n") << M{{1, "/a"}};
    }
    void portOverrides()
    {
        QFETCH(QByteArray, content);
        QFETCH(PortMap, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        putFile(path, content);
        QCOMPARE(SettingsFile(asPath(path)).portOverrides(), expected);
    }

    void refusedWrite_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("refused");
        QTest::newRow("folder cannot be created") << "parent is a file" << true;
        QTest::newRow("path is a folder") << "folder" << true;
        QTest::newRow("read-only file") << "read-only file" << true;
        // This file could be overwritten, but its lines could not be read and so would be lost.
        // The write has to be refused.
        QTest::newRow("unreadable file") << "unreadable file" << true;
        QTest::newRow("read-only folder, no file") << "read-only folder" << true;
        // No temporary file can be created beside it and nothing can be renamed over it, so the
        // write succeeds only by going into the existing file.
        QTest::newRow("writable file in read-only folder")
            << "writable file in read-only folder" << false;
    }
    void refusedWrite()
    {
        QFETCH(QString, setup);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        QString path = dir.filePath("halvex.ini");
        const QByteArray before("; mine\n[Extra]\nk=v\n");
        // Stays zero unless a setup takes the folder's write permission away; the code after the
        // write uses this to decide whether to restore it.
        QFile::Permissions restoreDir;
        QByteArray original; // the file's bytes before the write, empty when there is none
        if (setup == "parent is a file") {
            putFile(dir.filePath("plain"), "x");
            path = dir.filePath("plain/sub/halvex.ini");
        } else if (setup == "folder") {
            QVERIFY(QDir().mkdir(path));
        } else {
            // Skips just the rows that depend on permissions. The two setups above fail for root
            // as well.
            if (geteuid() == 0)
                QSKIP("root ignores file permissions");
            if (setup != "read-only folder") {
                putFile(path, before);
                original = before;
            }
            if (setup == "read-only file")
                QFile::setPermissions(path, QFile::ReadOwner);
            if (setup == "unreadable file")
                QFile::setPermissions(path, QFile::WriteOwner);
            // Matches two setups, the one without a file and the one with a writable file.
            if (setup.endsWith("read-only folder")) {
                restoreDir = QFile::permissions(dir.path());
                // Without the write bit entries can be listed and opened, but not created, renamed
                // or removed.
                QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
            }
        }

        // Built after the permissions are set, so loading already meets the unreadable file or the
        // folder.
        SettingsFile file(asPath(path));
        QString message;
        try {
            file.writeInteger("COM", "Port", 3);
        } catch (const SettingsWriteError& e) {
            message = QString::fromUtf8(e.what());
        }
        // Restored before any check, because a failing check leaves the function at once, and the
        // temporary folder could then not be emptied.
        if (restoreDir.toInt() != 0)
            QFile::setPermissions(dir.path(), restoreDir);
        // fileBytes needs read permission for the comparison below. Where there is no file the
        // call just returns false.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);

        if (refused) {
            QCOMPARE(message, QString("Unable to write to halvex.ini"));
            // For a folder or a missing file both sides are empty; otherwise the refused write
            // must have left each byte as it was.
            QCOMPARE(fileBytes(path), original);
        } else {
            QCOMPARE(message, QString());
            QCOMPARE(SettingsFile(asPath(path)).readInteger("COM", "Port", 0), 3);
            QCOMPARE(SettingsFile(asPath(path)).readString("Extra", "k", ""), QString("v"));
        }
        // No temporary file is left behind.
        QCOMPARE(QDir(dir.path()).entryList({"halvex.ini.*"}, QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // Every write reaches the file at once, on top of what others wrote there meanwhile.
    void writesGoToTheFileAtOnce()
    {
        QTemporaryDir dir;
        // Neither of the two folders exists yet; the first write has to make both.
        const QString path = dir.filePath("deeper/folder/halvex.ini");
        SettingsFile file(asPath(path));
        file.writeInteger("COM", "Port", 3);
        QCOMPARE(SettingsFile(asPath(path)).readInteger("COM", "Port", 0), 3);

        // The append changes the file's size, unlike the swap in largeFileExitIsQuick. The next
        // write through the same object must take the new section in and not put its older content
        // back.
        putFile(path, fileBytes(path) + "[Ports]\nCOM1=/dev/pts/9\n");
        file.writeInteger("COM", "Baud", 57600);
        const SettingsFile again(asPath(path));
        QCOMPARE(again.readInteger("COM", "Port", 0), 3);
        QCOMPARE(again.readInteger("COM", "Baud", 0), 57600);
        QCOMPARE(again.portOverrides(), (QMap<int, QString>{{1, "/dev/pts/9"}}));
        // The object that wrote must itself know the override afterwards, not just one that loads
        // the file anew.
        QCOMPARE(file.portOverrides(), again.portOverrides());
    }

    // A settings file kept elsewhere through a link stays a link; its mode stays too.
    void linkAndModeKept()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("dotfiles/halvex.ini");
        QVERIFY(QDir().mkpath(dir.filePath("dotfiles")));
        putFile(target, "[Extra]\nk=v\n");
        // Mode 0640. A replacement file created with some default mode would show up in the last
        // check.
        const QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
        QVERIFY(QFile::setPermissions(target, mode));
        const QString path = dir.filePath("halvex.ini");
        QVERIFY(QFile::link(target, path));

        // Renaming a new file onto this path would put a regular file in place of the link, so the
        // write has to go to the target.
        SettingsFile(asPath(path)).writeInteger("COM", "Port", 2);
        QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(SettingsFile(asPath(target)).readInteger("COM", "Port", 0), 2);
        // The mask drops the 0x0700 bits, which QFile reports for the current user in addition to
        // those of the owner. Without it the comparison would fail on bits that were never set
        // here.
        QCOMPARE(QFile::permissions(target) & 0x7077, mode);
    }

    void defaultPathFollowsConfigHome()
    {
        QTemporaryDir dir;
        const QString home = dir.filePath("config-home");
        // Holds for the whole process and is not undone. Qt Test runs the slots in the order of
        // their declaration, so a test added after this one would inherit a default path in a
        // folder that has been deleted.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
        QCOMPARE(SettingsFile::defaultPath(), asPath(home + "/halvex.ini"));
        SettingsFile file;
        QCOMPARE(file.path(), asPath(home + "/halvex.ini"));
        // The folder config-home has not been created, so the default path, too, relies on the
        // write to make it.
        file.writeInteger("Version", "INI", 1);
        QCOMPARE(SettingsFile().readInteger("Version", "INI", 0), 1);
        QVERIFY(QFileInfo::exists(home + "/halvex.ini"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc file is included at
// the end because the class with Q_OBJECT is declared in a .cpp file, and its generated code needs
// the full definition.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
