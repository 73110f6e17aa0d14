/*
 * Tests how SavedSettings travel to the settings file and back through writeSettings and
 * readSettings. Results are compared as text from describe(), or as the lines and bytes of the
 * file where order and completeness matter. What is read can differ from what was written: the
 * version becomes 1, flags become 0 or 1 and disk paths lose white space at their ends. For the
 * refused write, FileSizeLimit lowers the process's file size limit while writeSettings runs.
 */
#include "AsPath.h"
#include "Fakes.h"
#include "IniTestFiles.h"
#include "server/SettingsFile.h"

#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <csignal>
#include <sys/resource.h>

using namespace halvex;
using namespace halvex::test;

// Lets the test tables hold SavedSettings as a column type. The macro has to stand at global
// scope, outside any namespace, with the type's full name.
Q_DECLARE_METATYPE(halvex::SavedSettings)

namespace {

// Section/key entries of a file in file order, blank lines left out.
QList<QByteArray> nonBlankLines(const QString& path)
{
    QList<QByteArray> lines = fileLines(path);
    lines.removeIf([](const QByteArray& line) { return line.trimmed().isEmpty(); });
    return lines;
}

// Keeps every file this process writes at or below `bytes` while it lives; a larger
// write fails (EFBIG) as on a full disk.
class FileSizeLimit {
public:
    // The limit holds for the whole process, so an object of this class should live only around
    // the write under test.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. It is ignored before the limit is lowered, so that
        // a write over the limit returns an error instead.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the saved values leaves the hard limit alone; an ordinary process could
        // not raise it again, while the soft one may go back up to it.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the signal handler, so the old handler is not in force while
        // the lowered limit still is.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

} // namespace

// The settings: defaults, the first exit, the exit order, and a refused write.
class TestSavedSettings : public QObject {
    Q_OBJECT
private slots:
    void flagIsSet_data()
    {
        // The rows follow the low eight bits of the value: 256 is 0x100 and counts as off, 257 is
        // 0x101 and counts as on, and -256 ends in a zero byte as well.
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("set");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("2") << 2 << true;
        QTest::newRow("-1") << -1 << true;
        QTest::newRow("255") << 255 << true;
        QTest::newRow("256") << 256 << false;
        QTest::newRow("257") << 257 << true;
        QTest::newRow("-256") << -256 << false;
    }
    void flagIsSet()
    {
        QFETCH(int, value);
        QFETCH(bool, set);
        // The qualified name is needed: inside the class a plain flagIsSet would find this slot,
        // which takes no arguments.
        QCOMPARE(halvex::flagIsSet(value), set);
    }

    // No file: every key takes its default; the first exit writes sixteen keys in six
    // sections, the four drive keys and their write protection included.
    void firstExitWritesEveryKey()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        SettingsFile file(asPath(path));
        const SavedSettings read = readSettings(file);
        QCOMPARE(describe(read), describe(SavedSettings()));
        QVERIFY(!QFile::exists(path)); // reading creates nothing

        writeSettings(file, read);
        // Compared as a list, so the order of sections and keys counts as well as their values.
        // Blank lines between sections do not.
        QCOMPARE(
            nonBlankLines(path),
            (QList<QByteArray>{
                "[Version]",  "INI=1",      "[COM]",     "Port=0",    "Baud=115200", "[Disks]",
                "Disk0=",     "Disk1=",     "Disk2=",    "Disk3=",    "Protect0=0",  "Protect1=0",
                "Protect2=0", "Protect3=0", "[Logging]", "LogFlag=0", "StatsFlag=0", "[Print]",
                "Buffer=",    "[Position]", "Top=30",    "Left=30"}));
    }

    void writeThenRead_data()
    {
        // "written" goes to the file and "read" is what must come back; they differ where a value
        // is normalised on the way.
        QTest::addColumn<SavedSettings>("written");
        QTest::addColumn<SavedSettings>("read");
        SavedSettings defaults;
        SavedSettings defaultsRead = defaults;
        defaultsRead.version = 1;
        QTest::newRow("defaults") << defaults << defaultsRead;

        SavedSettings full;
        full.version = 7; // a newer file is written back as version 1
        full.port = 12;
        full.baud = 57600;
        full.logFlag = 2;
        full.statsFlag = -1;
        // The two ends of the int range show that window positions are neither clipped nor
        // overflow on the way through text.
        full.top = INT_MIN;
        full.left = INT_MAX;
        full.printBuffer = halvex::test::allByteValues();
        full.disks[0] = "/images/a.dsk";
        full.disks[1] = " /images/ spaces inside.dsk";
        full.disks[2] = QString::fromUtf8("/images/\u65e5\u672c.os9");
        // Backslash, semicolon, equals sign and brackets mean something elsewhere in the file but
        // must come back unchanged within a path.
        full.disks[3] = "relative\\back;slash=[x].dsk";
        full.protect[0] = true;
        full.protect[3] = true;
        SavedSettings fullRead = full;
        fullRead.version = 1;
        fullRead.logFlag = 1;
        fullRead.statsFlag = 1;
        fullRead.disks[1] = "/images/ spaces inside.dsk"; // white space at the ends is trimmed
        QTest::newRow("every field set") << full << fullRead;

        // 256 and 512 have their low eight bits clear, so both flags read back as 0, just as in
        // the defaults row.
        SavedSettings flagsOff = defaults;
        flagsOff.logFlag = 256;
        flagsOff.statsFlag = 512;
        QTest::newRow("flags without low bits") << flagsOff << defaultsRead;
    }
    void writeThenRead()
    {
        QFETCH(SavedSettings, written);
        QFETCH(SavedSettings, read);
        QTemporaryDir dir;
        const QString path = dir.filePath("halvex.ini");
        {
            SettingsFile file(asPath(path));
            writeSettings(file, written);
            QCOMPARE(describe(readSettings(file)), describe(read));
        }
        // A fresh object reads the file from the disk, where the check above used the object that
        // wrote it.
        QCOMPARE(describe(readSettings(SettingsFile(asPath(path)))), describe(read));
    }

    // The values go to the file in one write, in exit order; a refused write throws
    // and leaves the file as it was, none of them in it.
    void refusedWriteLeavesTheFile_data()
    {
        // The number of entries expected in the file afterwards, all or none. The 16 must equal
        // the size of the order list below: with another number the test would set the limit one
        // byte short and expect a refusal.
        QTest::addColumn<int>("accepted");
        QTest::addRow("refused") << 0;
        QTest::addRow("accepted") << 16;
    }
    void refusedWriteLeavesTheFile()
    {
        QFETCH(int, accepted);
        struct Entry {
            const char* section;
            const char* key;
            QString text;
        };
        // The texts are in stored form. "pending" needs no escapes, so writeString can write it
        // just as the print buffer would be stored.
        const QList<Entry> order{{"Version", "INI", "1"},
                                 {"COM", "Port", "3"},
                                 {"COM", "Baud", "38400"},
                                 {"Disks", "Disk0", "/i/zero.dsk"},
                                 {"Disks", "Disk1", "/i/one.dsk"},
                                 {"Disks", "Disk2", "/i/two.dsk"},
                                 {"Disks", "Disk3", "/i/three.dsk"},
                                 {"Disks", "Protect0", "0"},
                                 {"Disks", "Protect1", "1"},
                                 {"Disks", "Protect2", "0"},
                                 {"Disks", "Protect3", "0"},
                                 {"Logging", "LogFlag", "1"},
                                 {"Logging", "StatsFlag", "1"},
                                 {"Print", "Buffer", "pending"},
                                 {"Position", "Top", "40"},
                                 {"Position", "Left", "50"}};
        // The same values as in the list above. The version is left out because INI is written as
        // 1 whatever it holds.
        SavedSettings s;
        s.port = 3;
        s.baud = 38400;
        s.disks[0] = "/i/zero.dsk";
        s.disks[1] = "/i/one.dsk";
        s.disks[2] = "/i/two.dsk";
        s.disks[3] = "/i/three.dsk";
        s.protect[1] = true;
        s.logFlag = 1;
        s.statsFlag = 1;
        s.printBuffer = "pending";
        s.top = 40;
        s.left = 50;

        // The whole file, made key by key in another file, in exit order.
        QTemporaryDir dir;
        const QString expectedPath = dir.filePath("expected.ini");
        SettingsFile expected(asPath(expectedPath));
        for (int i = 0; i < order.size(); ++i)
            expected.writeString(order[i].section, order[i].key, order[i].text);
        // These bytes serve twice: as the expected content of an accepted write and, by their
        // length, as the size limit.
        const QByteArray fullBytes = fileBytes(expectedPath);
        const QByteArray expectedBytes = accepted == order.size() ? fullBytes : QByteArray();

        const QString path = dir.filePath("halvex.ini");
        SettingsFile file(asPath(path));
        QString message;
        {
            // For the accepted row the limit is exactly the length of the full file, for the
            // refused row one byte less, so only the last byte fails to fit. That is the hardest
            // case for leaving nothing behind.
            FileSizeLimit limit(rlim_t(fullBytes.size() - (accepted == order.size() ? 0 : 1)));
            // The exception is caught inside the block, and the limit is lifted at its end, before
            // the comparisons read files or print anything.
            try {
                writeSettings(file, s);
            } catch (const SettingsWriteError& e) {
                message = QString::fromUtf8(e.what());
            }
        }
        QCOMPARE(message,
                 accepted < order.size() ? QString("Unable to write to halvex.ini") : QString());
        // fileBytes gives an empty array for a missing file as well as for an empty one, so the
        // refused row accepts either.
        QCOMPARE(fileBytes(path), expectedBytes);
        const SettingsFile reloaded(asPath(path));
        for (int i = 0; i < order.size(); ++i) {
            // The default "absent" tells a missing key from one stored with an empty value.
            const QString value = reloaded.readString(order[i].section, order[i].key, "absent");
            QCOMPARE(value, i < accepted ? order[i].text : QString("absent"));
        }
    }
};

QTEST_GUILESS_MAIN(TestSavedSettings)
#include "tst_savedsettings.moc"
