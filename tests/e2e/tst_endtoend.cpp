#include "Fakes.h"
#include "HalvexProcess.h"
#include "Pty.h"
#include "TcpTesting.h"
#include "WireTesting.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <termios.h>

using namespace halvex::test;

namespace {

speed_t speedOf(const termios& t)
{
    return cfgetospeed(&t);
}

// Every byte sent so far has been served once the reply to a time request sent behind
// them is back, all six bytes of it: the program serves requests in order.
bool servedSoFar(Pty& pty)
{
    QByteArray got;
    return pty.writeAll(bytes({0x23})) && pty.pump(got, [&] { return got.size() >= 6; }) &&
           got.size() == 6;
}

// A settings file at path that serves port n on the pty, image in drive 0, logging on. The
// control API takes any free port: at its fixed one another program (a test running
// beside this one) may listen, and the start would say so on standard error.
QString writeLoggingSettings(const QString& path, int n, const Pty& pty, const QString& image,
                             const QString& image1 = QString())
{
    const QFileInfo file(path);
    return writeFile(file.path(), file.fileName(),
                     QString("[Ports]\nCOM%1=%2\n[COM]\nPort=%1\n[Disks]\nDisk0=%3\nDisk1=%4\n"
                             "[Logging]\nLogFlag=1\n[Control]\nListen=127.0.0.1:0\n")
                         .arg(n)
                         .arg(pty.slavePath(), image, image1)
                         .toUtf8());
}

} // namespace

// The real program on a pseudo-terminal: served requests, a clean stop on SIGTERM, and
// everything restored at the next start.
class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void serveStopAndRestore();
    void headlessService();
    void headlessOutputNotRead_data();
    void headlessOutputNotRead();
    void commandLine_data();
    void commandLine();
    void emulatorLink();
};

void TestEndToEnd::serveStopAndRestore()
{
    Pty pty;
    QVERIFY(pty.ok());
    QTemporaryDir config;
    QTemporaryDir images;
    QByteArray image0(1024, 0);
    for (int i = 0; i < image0.size(); ++i)
        image0[i] = char(i * 13);
    const QString path0 = writeFile(images.path(), "zero.dsk", image0);
    const QString path1 = images.path() + "/blank.dsk"; // made at start
    const QString ini = config.path() + "/halvex.ini";
    writeFile(config.path(), "halvex.ini",
              QString("; operator's notes stay\n[Ports]\nCOM1=%1\n[COM]\nPort=1\nBaud=57600\n"
                      "[Disks]\nDisk0=%2\nDisk1=%3\n[Mine]\nkeep=this\n")
                  .arg(pty.slavePath(), path0, path1)
                  .toUtf8());

    QByteArray sector2;
    uint32_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        sector2.append(char(255 - i));
        sum += uint8_t(255 - i);
    }
    {
        Halvex halvex(config.path());
        QByteArray got;
        // The port opens at 115,200 and is switched to the stored rate at once.
        QVERIFY(pty.pump(
            got,
            [&] { return halvex.holds(pty.slavePath()) && speedOf(pty.slaveSettings()) == B57600; },
            20000));

        // A read of drive 0, LSN 1.
        QVERIFY(pty.writeAll(bytes({0x52, 0, 0, 0, 1})));
        QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
        uint32_t expected = 0;
        for (char c : image0.mid(256, 256))
            expected += uint8_t(c);
        QCOMPARE(got, bytes({0}) + image0.mid(256, 256) +
                          bytes({int(expected >> 8), int(expected & 0xFF)}));

        // A write to drive 1 (created at start), LSN 2, then a time request behind it.
        got.clear();
        const int year = QDate::currentDate().year();
        QVERIFY(pty.writeAll(bytes({0x57, 1, 0, 0, 2}) + sector2 +
                             bytes({int(sum >> 8), int(sum & 0xFF), 0x23})));
        QVERIFY(pty.pump(got, [&] { return got.size() >= 7; }));
        QCOMPARE(got.size(), 7);
        QCOMPARE(int(got[0]), 0);
        QVERIFY(isYearByteSince(uint8_t(got[1]), year));
        QVERIFY(uint8_t(got[2]) >= 1 && uint8_t(got[2]) <= 12);

        // Eject drive 0 and leave printer bytes pending.
        QVERIFY(pty.writeAll(bytes({0x53, 0, 12, 0x50, 'A', 0x50, '\r', 0x50, 'B'})));
        QVERIFY(servedSoFar(pty));
        QVERIFY(halvex.terminate());
    }
    QByteArray text = readFile(ini);
    for (const QByteArray& line :
         {QByteArray("INI=1"), QByteArray("Port=1"), QByteArray("Baud=57600"),
          QByteArray("Disk0=\n"), "Disk1=" + path1.toUtf8(), QByteArray("; operator's notes stay"),
          "COM1=" + pty.slavePath().toUtf8(), QByteArray("keep=this")})
        QVERIFY2(text.contains(line), line.constData());
    QVERIFY2(!text.contains("A\r"), "printer bytes are stored escaped");
    QCOMPARE(readFile(path0), image0);
    QCOMPARE(readFile(path1), QByteArray(512, 0) + sector2);

    // Second start: port, rate, image and pending printer bytes come back.
    {
        Halvex halvex(config.path());
        QByteArray got;
        // The port opens at 115,200 and is switched to the stored rate at once.
        QVERIFY(pty.pump(
            got,
            [&] { return halvex.holds(pty.slavePath()) && speedOf(pty.slaveSettings()) == B57600; },
            20000));
        QVERIFY(pty.writeAll(bytes({0xD2, 1, 0, 0, 2, int(sum >> 8), int(sum & 0xFF), 0x50, 'C'})));
        QVERIFY(pty.pump(got, [&] { return got.size() >= 257; }));
        QCOMPARE(got, sector2 + bytes({0}));
        QVERIFY(servedSoFar(pty));
        QVERIFY(halvex.terminate());
    }
    text = readFile(ini);
    QVERIFY(text.contains("Port=1"));
    QVERIFY(text.contains("Disk1=" + path1.toUtf8()));
    QVERIFY(text.contains("Disk0=\n"));
    // "A", CR, "B" restored, then "C" behind them.
    QVERIFY2(text.contains("Buffer=A\\rBC"), text.constData());
}

void TestEndToEnd::headlessService()
{
    Pty pty;
    QVERIFY(pty.ok());
    QTemporaryDir config; // XDG_CONFIG_HOME: stays empty, --config names the file
    QTemporaryDir files;
    const QString image = writeFile(files.path(), "a.dsk", QByteArray(512, 'a'));
    // Drive 1's image has gone (a stick not mounted): made empty, and said so.
    const QString gone = files.path() + "/game.dsk";
    const QString ini = writeLoggingSettings(files.path() + "/coco2.ini", 3, pty, image, gone);
    const QString printed = files.path() + "/out/printed.txt";
    Halvex halvex(config.path(), {"--headless", "--config", ini, "--print-to", printed},
                  QProcess::SeparateChannels);
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return halvex.holds(pty.slavePath()); }, 20000));

    QVERIFY(pty.writeAll(bytes({0x52, 0, 0, 0, 1})));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
    QCOMPARE(got.mid(1, 256), QByteArray(256, 'a'));
    // Printed lines go to the file at each flush; a second flush appends.
    QVERIFY(pty.writeAll(bytes({0x50, 'H', 0x50, 'I', 0x50, '\r', 0x46})));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(printed), QByteArray("HI\n"), 20000);
    QVERIFY(pty.writeAll(bytes({0x50, 'O', 0x46})));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(printed), QByteArray("HI\nO\n"), 20000);
    QVERIFY(pty.writeAll(bytes({0x50, 'Z'}))); // left pending
    QVERIFY(servedSoFar(pty));
    QVERIFY(halvex.terminate());

    // Log lines went to standard output; nothing opened a box.
    const QByteArray out = halvex.process.readAllStandardOutput();
    QVERIFY2(out.contains(" OP_READ[0] LSN[1] Checksum[24832] Error[0]\n"), out.constData());
    QVERIFY2(out.contains(" OP_PRINTFLUSH\n"), out.constData());
    const QByteArray made =
        "drive 1: " + gone.toUtf8() + " did not exist; an empty image was made there\n";
    QVERIFY2(out.contains(made), out.constData());
    // Standard error holds the start's facts, one a line, and nothing else.
    const QByteArray err = halvex.process.readAllStandardError();
    QVERIFY2(err.startsWith("halvex: version 1.0.0\nhalvex: settings file " + ini.toUtf8() + "\n"),
             err.constData());
    QVERIFY2(err.contains("halvex: port COM3 (" + pty.slavePath().toUtf8() + ")\n"),
             err.constData());
    QVERIFY2(err.contains("halvex: drive 0: " + image.toUtf8() + "\n"), err.constData());
    QVERIFY2(err.contains("halvex: " + made), err.constData());
    QCOMPARE(QFileInfo(gone).size(), 0);
    QVERIFY2(err.contains("halvex: control page at http://"), err.constData());
    QCOMPARE(err.count('\n'), 10);
    const QByteArray text = readFile(ini);
    for (const char* key : {"Port=3", "LogFlag=1", "Buffer=Z", "COM3="})
        QVERIFY2(text.contains(key), key);
    QVERIFY(!QFile::exists(config.path() + "/halvex.ini"));
}

void TestEndToEnd::headlessOutputNotRead_data()
{
    QTest::addColumn<bool>("readerGone");
    QTest::newRow("reader that stopped reading") << false;
    QTest::newRow("reader that went") << true;
}

void TestEndToEnd::headlessOutputNotRead()
{
    // Standard output is a pipe whose reader never reads (its 64 KiB fill up with log
    // lines) or has gone: the program serves on and still ends cleanly, saving its settings.
    QFETCH(bool, readerGone);
    Pty pty;
    QVERIFY(pty.ok());
    QTemporaryDir config;
    const QString image = writeFile(config.path(), "a.dsk", QByteArray(512, 'a'));
    const QString ini = writeLoggingSettings(config.path() + "/h.ini", 1, pty, image);
    const QString fifo = config.path() + "/out";
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    Halvex halvex(config.path(), {"--headless", "--config", ini, "--print-to", "/dev/null"},
                  QProcess::ForwardedErrorChannel, 0, fifo);
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return halvex.holds(pty.slavePath()); }, 20000));
    if (readerGone)
        ::close(reader);

    // About 120 KiB of log lines, in batches of 50 pipelined reads.
    const QByteArray batch = bytes({0x52, 0, 0, 0, 1}).repeated(50);
    for (int i = 0; i < 40; ++i) {
        got.clear();
        QVERIFY(pty.writeAll(batch));
        QVERIFY2(pty.pump(got, [&] { return got.size() >= 50 * 259; }),
                 qPrintable(QString::number(i)));
    }
    QTest::qWait(200);                         // the last hand-overs reach the output
    QVERIFY(pty.writeAll(bytes({0x50, 'Z'}))); // left pending, saved at exit
    QVERIFY(servedSoFar(pty));
    QVERIFY(halvex.terminate(10000));
    QVERIFY(readFile(ini).contains("Buffer=Z"));
    if (!readerGone)
        ::close(reader);
}

void TestEndToEnd::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("--config <FILE>")
                          << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("halvex 1.0.0\n")
                             << QByteArray();
    QTest::newRow("unknown option") << QStringList{"--fast"} << 2 << QByteArray()
                                    << QByteArray("halvex: Unknown option 'fast'.");
    QTest::newRow("missing value") << QStringList{"--headless", "--config"} << 2 << QByteArray()
                                   << QByteArray("Missing value after '--config'.");
}

void TestEndToEnd::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QTemporaryDir config;
    Halvex halvex(config.path(), arguments, QProcess::SeparateChannels);
    QVERIFY(halvex.process.waitForFinished(15000));
    QCOMPARE(halvex.process.exitCode(), status);
    const QByteArray stdoutText = halvex.process.readAllStandardOutput();
    const QByteArray stderrText = halvex.process.readAllStandardError();
    if (status == 0) {
        QVERIFY2(stdoutText.contains(out), stdoutText.constData());
    } else {
        QCOMPARE(stdoutText, QByteArray());
        QVERIFY2(stderrText.contains(err), stderrText.constData());
        QVERIFY(stderrText.contains("Usage: "));
    }
    QVERIFY(!QFile::exists(config.path() + "/halvex.ini")); // nothing started
}

// The program serving an emulator over loopback TCP: the window program, then the
// headless service on an address beyond loopback, which it warns about.
void TestEndToEnd::emulatorLink()
{
    QTemporaryDir config;
    const quint16 port = freeTcpPort();
    const QString image = writeFile(config.path(), "disk.dsk", testImage());
    const QString ini = writeFile(config.path(), "halvex.ini",
                                  QString("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\n"
                                          "[Disks]\nDisk0=%2\n")
                                      .arg(port)
                                      .arg(image)
                                      .toUtf8());
    const QByteArray data(256, 'e');
    {
        Halvex halvex(config.path(), {}, QProcess::SeparateChannels);
        auto client = connectWhenListening(port);
        QVERIFY(client);
        QVERIFY(writeExactly(client->fd(), readRequest(0, 3)));
        QCOMPARE(readExactly(client->fd(), 259), readReply(sector(3)));
        const int year = QDate::currentDate().year();
        QVERIFY(writeExactly(client->fd(), bytes({0x57, 0, 0, 0, 4}) + data + checksumBytes(data) +
                                               bytes({0x23})));
        const QByteArray got = readExactly(client->fd(), 7);
        QCOMPARE(got.left(1), bytes({0}));
        QVERIFY(isYearByteSince(uint8_t(got[1]), year));
        // One client at a time.
        QVERIFY(TcpClient(port).closedByServer());
        QVERIFY(halvex.terminate());
        QVERIFY(!halvex.process.readAllStandardError().contains("loopback"));
    }
    QVERIFY(readFile(ini).contains("Port=100"));
    QCOMPARE(readFile(image).mid(4 * 256, 256), data);

    // Headless, listening on every address of the machine.
    QByteArray text = readFile(ini);
    text.replace("TCP=127.0.0.1:", "TCP=0.0.0.0:");
    writeFile(config.path(), "halvex.ini", text);
    {
        Halvex halvex(config.path(), {"--headless"}, QProcess::SeparateChannels);
        auto client = connectWhenListening(port);
        QVERIFY(client);
        QVERIFY(writeExactly(client->fd(), readRequest(0, 4)));
        QCOMPARE(readExactly(client->fd(), 259), readReply(data));
        QVERIFY(halvex.terminate());
        const QByteArray err = halvex.process.readAllStandardError();
        QVERIFY2(err.contains(QString("halvex: listening on 0.0.0.0:%1, which is not a loopback "
                                      "address: anyone who can reach it can read and write the "
                                      "mounted disk images\n")
                                  .arg(port)
                                  .toUtf8()),
                 err.constData());
    }
    QVERIFY(readFile(ini).contains("Port=100"));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
