#include "AsPath.h"
#include "Fakes.h"
#include "HalvexProcess.h"
#include "PdfTesting.h"
#include "Pty.h"
#include "TcpTesting.h"
#include "WireTesting.h"

#include "printer/PrintBuffer.h"
#include "server/Server.h"
#include "server/SettingsFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

using namespace halvex::test;

namespace {

// An exact barrier: a time request behind whatever was sent, and its six reply bytes.
bool timeBarrier(int fd)
{
    return writeExactly(fd, bytes({0x23})) && readExactly(fd, 6, 10000).size() == 6;
}

bool timeBarrier(Pty& pty)
{
    QByteArray got;
    return pty.writeAll(bytes({0x23})) && pty.pump(got, [&] { return got.size() >= 6; });
}

// SIGTERM, then whether the program ended cleanly without hanging. It waits at most
// OutputWriter::kExitWaitMs for a reader that stopped reading; the bound here, that of
// every other stop, is wide enough for a sanitizer build on a loaded machine and still
// catches a hang.
bool endsWithoutHanging(Halvex& halvex)
{
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(halvex.process.processId()), SIGTERM);
    const bool ended = halvex.process.waitForFinished(15000);
    qInfo("ended after %lld ms", clock.elapsed());
    return ended && halvex.process.exitStatus() == QProcess::NormalExit &&
           halvex.process.exitCode() == 0;
}

// Printer bytes and a flush, as the CoCo sends them.
QByteArray printAndFlush(const QByteArray& text)
{
    QByteArray wire;
    for (char c : text)
        wire.append(char(0x50)).append(c);
    return wire.append(char(0x46));
}

// The pending printer bytes stored in a settings file.
QByteArray storedPrintBuffer(const QString& ini)
{
    return halvex::SettingsFile(asPath(ini)).readBytes("Print", "Buffer");
}

} // namespace

// The headless service as people run it: one server per settings file, a device that
// comes late, hand edits and reloads, printer runs without a flush, stops in every state,
// paths and displays of every kind.
class TestService : public QObject {
    Q_OBJECT
private slots:
    void secondServerOnOneFile();
    void deviceAbsentAtStart();
    void handEditKeptAndReload();
    void reloadOfProtectionThenHandEdit();
    void printerBytesWithoutFlush();
    void printsPdfAcrossFlushesAndStops();
    void sigtermEndsEveryHang_data();
    void sigtermEndsEveryHang();
    void latin1ConfigPath();
    void unreachableDisplay_data();
    void unreachableDisplay();
    void windowProgramMissing();
};

void TestService::secondServerOnOneFile()
{
    Pty pty;
    QTemporaryDir config;
    const QString ini =
        writeFile(config.path(), "halvex.ini",
                  QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n").arg(pty.slavePath()).toUtf8());
    Halvex first(config.path(), {"--headless"}, QProcess::SeparateChannels);
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return first.holds(pty.slavePath()); }, 20000));
    QVERIFY(timeBarrier(pty));
    const QByteArray before = readFile(ini);

    // Through another name of the same file.
    QVERIFY(QFile::link(ini, config.path() + "/other.ini"));
    Halvex second(config.path(), {"--headless", "--config", config.path() + "/other.ini"},
                  QProcess::SeparateChannels);
    QVERIFY(second.process.waitForFinished(30000));
    QCOMPARE(second.process.exitCode(), 1);
    const QByteArray err = second.process.readAllStandardError();
    QVERIFY2(err.contains(QString("is in use by process %1, which serves it")
                              .arg(first.process.processId())
                              .toUtf8()),
             err.constData());
    QCOMPARE(readFile(ini), before);
    QVERIFY(timeBarrier(pty)); // the first one serves on
    QVERIFY(first.terminate());

    // Once the first has gone, the file is free again.
    Halvex third(config.path(), {"--headless"}, QProcess::SeparateChannels);
    QVERIFY(pty.pump(
        got, [&] { return third.holds(pty.slavePath()); }, 20000));
    QVERIFY(third.terminate());
}

void TestService::deviceAbsentAtStart()
{
    QTemporaryDir config;
    const QString device = config.path() + "/ttyLate";
    const QString image = writeFile(config.path(), "a.dsk", testImage());
    const QString ini = writeFile(config.path(), "halvex.ini",
                                  QString("[Ports]\nCOM5=%1\n[COM]\nPort=5\n[Disks]\nDisk0=%2\n")
                                      .arg(device, image)
                                      .toUtf8());
    Halvex halvex(config.path(), {"--headless"}, QProcess::SeparateChannels);
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += halvex.process.readAllStandardError())
            .contains("halvex: COM5 (" + device.toUtf8() + ") is not present; waiting for it\n"),
        20000);

    // The adapter is plugged in: the port opens and serves.
    Pty pty;
    QVERIFY(QFile::link(pty.slavePath(), device));
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return halvex.holds(pty.slavePath()); }, 10000));
    QVERIFY(pty.writeAll(readRequest(0, 2)));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
    QCOMPARE(got, readReply(sector(2)));
    QVERIFY(halvex.terminate());
    QVERIFY(readFile(ini).contains("Port=5\n"));

    // Absent until the exit: the chosen port is kept all the same.
    QFile::remove(device);
    Halvex again(config.path(), {"--headless"}, QProcess::SeparateChannels);
    err.clear();
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += again.process.readAllStandardError()).contains("waiting for it"), 20000);
    QVERIFY(again.terminate());
    QVERIFY(readFile(ini).contains("Port=5\n"));
}

void TestService::handEditKeptAndReload()
{
    Pty pty;
    QTemporaryDir config;
    const QString a = writeFile(config.path(), "a.dsk", testImage());
    const QString b = writeFile(config.path(), "b.dsk", QByteArray(4096, 'b'));
    const QString ini = writeFile(config.path(), "halvex.ini",
                                  QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\nBaud=57600\n[Disks]\n"
                                          "Disk0=%2\n")
                                      .arg(pty.slavePath(), a)
                                      .toUtf8());
    {
        Halvex halvex(config.path(), {"--headless"}, QProcess::SeparateChannels);
        QByteArray got;
        QVERIFY(pty.pump(
            got, [&] { return halvex.holds(pty.slavePath()); }, 20000));
        QVERIFY(timeBarrier(pty));
        // A hand edit while it runs, then a restart.
        QByteArray text = readFile(ini);
        text.replace("Disk0=" + a.toUtf8(), "Disk0=" + b.toUtf8());
        text += "; my note\n[Mine]\nkey=value\n";
        writeFile(config.path(), "halvex.ini", text);
        QVERIFY(halvex.terminate());
    }
    QByteArray text = readFile(ini);
    QVERIFY2(text.contains("Disk0=" + b.toUtf8()), text.constData());
    QVERIFY(text.contains("; my note"));
    QVERIFY(text.contains("key=value"));
    QVERIFY(text.contains("Baud=57600"));

    // Reload: the new disk, rate and protection apply at once, without a restart.
    Halvex halvex(config.path(), {"--headless"}, QProcess::SeparateChannels);
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return halvex.holds(pty.slavePath()); }, 20000));
    QVERIFY(pty.writeAll(readRequest(0, 0)));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
    QCOMPARE(got.mid(1, 256), QByteArray(256, 'b'));
    text.replace("Disk0=" + b.toUtf8(), "Disk0=" + a.toUtf8() + "\nProtect0=1");
    text.replace("Baud=57600", "Baud=38400");
    writeFile(config.path(), "halvex.ini", text);
    QByteArray err;
    ::kill(pid_t(halvex.process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT((err += halvex.process.readAllStandardError()).contains("read again"),
                             20000);
    const termios line = pty.slaveSettings();
    QCOMPARE(cfgetospeed(&line), speed_t(B38400));
    got.clear();
    QVERIFY(pty.writeAll(readRequest(0, 3)));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 259; }));
    QCOMPARE(got, readReply(sector(3)));
    const QByteArray data(256, 'w');
    got.clear();
    QVERIFY(pty.writeAll(bytes({0x57, 0, 0, 0, 3}) + data + checksumBytes(data)));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 1; }));
    QCOMPARE(got, bytes({245})); // write-protected now
    QVERIFY(halvex.terminate());
    text = readFile(ini);
    QVERIFY(text.contains("Disk0=" + a.toUtf8()));
    QVERIFY(text.contains("Protect0=1"));
    QVERIFY(text.contains("Baud=38400"));
}

void TestService::reloadOfProtectionThenHandEdit()
{
    // A reload whose only change is the protection of a loaded disk applies it; a hand edit
    // after the reload is what the exit keeps, not the value the reload read.
    Pty pty;
    QTemporaryDir config;
    const QString a = writeFile(config.path(), "a.dsk", testImage());
    const QString ini = writeFile(config.path(), "halvex.ini",
                                  QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Disks]\nDisk0=%2\n")
                                      .arg(pty.slavePath(), a)
                                      .toUtf8());
    Halvex halvex(config.path(), {"--headless"}, QProcess::SeparateChannels);
    QByteArray got;
    QVERIFY(pty.pump(
        got, [&] { return halvex.holds(pty.slavePath()); }, 20000));
    const QByteArray data(256, 'w');
    const QByteArray write = bytes({0x57, 0, 0, 0, 3}) + data + checksumBytes(data);
    QVERIFY(pty.writeAll(write));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 1; }));
    QCOMPARE(got, bytes({0})); // writable at start

    QByteArray text = readFile(ini);
    text.replace("Disk0=" + a.toUtf8() + "\n", "Disk0=" + a.toUtf8() + "\nProtect0=1\n");
    QVERIFY(text.contains("Protect0=1"));
    writeFile(config.path(), "halvex.ini", text);
    QByteArray err;
    ::kill(pid_t(halvex.process.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT((err += halvex.process.readAllStandardError()).contains("read again"),
                             20000);
    got.clear();
    QVERIFY(pty.writeAll(write));
    QVERIFY(pty.pump(got, [&] { return got.size() >= 1; }));
    QCOMPARE(got, bytes({245})); // write-protected by the reload

    text.replace("Protect0=1", "Protect0=0");
    writeFile(config.path(), "halvex.ini", text);
    QVERIFY(halvex.terminate());
    text = readFile(ini);
    QVERIFY2(text.contains("Protect0=0") && !text.contains("Protect0=1"), text.constData());
}

void TestService::printerBytesWithoutFlush()
{
    // 2 MB of printer bytes and never a flush: what waits stays bounded, all of it reaches
    // the print file in order, and the settings are saved.
    QTemporaryDir config;
    const quint16 port = freeTcpPort();
    const QString ini =
        writeFile(config.path(), "halvex.ini",
                  QString("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\n").arg(port).toUtf8());
    const QString printed = config.path() + "/printed.txt";
    Halvex halvex(config.path(), {"--headless", "--print-to", printed}, QProcess::SeparateChannels);
    auto client = connectWhenListening(port);
    QVERIFY(client);
    QByteArray text;
    for (int line = 0; text.size() < 2 * 1000 * 1000; ++line)
        text += "line " + QByteArray::number(line) + " \xE9\xFF\r";
    text += "no line end";
    QByteArray wire;
    wire.reserve(text.size() * 2);
    for (char c : text)
        wire.append(char(0x50)).append(c);
    QVERIFY(writeExactly(client->fd(), wire));
    QVERIFY(timeBarrier(client->fd()));
    QVERIFY(halvex.terminate());

    const QByteArray pending = storedPrintBuffer(ini);
    QVERIFY(pending.size() < halvex::PrintBuffer::kPendingBound);
    QByteArray expected = text.left(text.size() - pending.size());
    expected.replace('\r', '\n');
    QCOMPARE(readFile(printed), expected);
    QCOMPARE(pending, text.mid(text.size() - pending.size()));
}

void TestService::printsPdfAcrossFlushesAndStops()
{
    // --print-to NAME.pdf: each flush rewrites one document of this run's pages, which is a
    // whole PDF whenever it is read; a SIGTERM between flushes leaves it so; the next run
    // keeps the last run's document aside and starts its own.
    QTemporaryDir config;
    const quint16 port = freeTcpPort();
    writeFile(config.path(), "halvex.ini",
              QString("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\n[Printer]\nPaper=A4\n")
                  .arg(port)
                  .toUtf8());
    const QString folder = config.path() + "/out";
    const QString pdf = folder + "/listing.pdf";
    const QStringList arguments{"--headless", "--print-to", pdf};
    const auto expectPdf = [&](const QString& file, const QByteArray& summary) {
        QByteArray got;
        const bool seen =
            QTest::qWaitFor([&] { return (got = pdfSummary(file)) == summary; }, 20000);
        if (!seen)
            qWarning("%s", got.constData());
        return seen;
    };
    {
        Halvex halvex(config.path(), arguments, QProcess::SeparateChannels);
        auto client = connectWhenListening(port);
        QVERIFY(client);
        QVERIFY(writeExactly(client->fd(), printAndFlush("10 FIRST\r")));
        QVERIFY(expectPdf(pdf, "pages=1 10 FIRST"));
        QVERIFY(writeExactly(client->fd(), printAndFlush("\x0c"
                                                         "20 SECOND\r")));
        QVERIFY(expectPdf(pdf, "pages=2 10 FIRST 20 SECOND"));
        QVERIFY(halvex.terminate());
    }
    QCOMPARE(pdfSummary(pdf), QByteArray("pages=2 10 FIRST 20 SECOND"));
    QVERIFY(pdfInfo(pdf, "Page size").endsWith("(A4)"));

    Halvex again(config.path(), arguments, QProcess::SeparateChannels);
    auto client = connectWhenListening(port);
    QVERIFY(client);
    QVERIFY(timeBarrier(client->fd()));
    QCOMPARE(pdfSummary(pdf), QByteArray("pages=2 10 FIRST 20 SECOND")); // until a flush
    QVERIFY(writeExactly(client->fd(), printAndFlush("30 THIRD\r")));
    QVERIFY(expectPdf(pdf, "pages=1 30 THIRD"));
    QCOMPARE(pdfSummary(folder + "/listing.previous.pdf"),
             QByteArray("pages=2 10 FIRST 20 SECOND"));

    // A reader of the file while flushes keep coming only ever finds a whole document.
    std::atomic<bool> reading{true};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        while (reading) {
            const QByteArray bytes = readFile(pdf);
            ++reads;
            if (!bytes.startsWith("%PDF-") || !bytes.endsWith("%%EOF\n"))
                ++broken;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QByteArray listing;
    for (int line = 40; line < 1000; line += 10) {
        listing += QByteArray::number(line) + " PRINT \"" + QByteArray(60, 'X') + "\"\r";
        QVERIFY(writeExactly(client->fd(), printAndFlush(QByteArray::number(line) + " PRINT \"" +
                                                         QByteArray(60, 'X') + "\"\r")));
        QVERIFY(timeBarrier(client->fd()));
        QTest::qWait(halvex::Server::kReportIntervalMs);
    }
    QVERIFY(expectPdf(pdf, "pages=2 30 THIRD " + listing.replace('\r', ' ').trimmed()));
    reading = false;
    reader.join();
    qInfo("%d reads, %d of them not a whole PDF", int(reads), int(broken));
    QVERIFY(reads > 10);
    QCOMPARE(int(broken), 0);
    QVERIFY(again.terminate());
    // Nothing but the two documents: no temporary file is left behind.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList({"listing.pdf", "listing.previous.pdf"}));
}

void TestService::sigtermEndsEveryHang_data()
{
    QTest::addColumn<QString>("hang");
    QTest::newRow("print file is a FIFO nobody reads") << "print fifo";
    QTest::newRow("image is a FIFO") << "image fifo";
    QTest::newRow("pipelining client while another connects") << "pipelining";
}

void TestService::sigtermEndsEveryHang()
{
    QFETCH(QString, hang);
    QTemporaryDir config;
    const quint16 port = freeTcpPort();
    const QString fifo = config.path() + "/fifo";
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    if (hang == "image fifo")
        QVERIFY(::chmod(QFile::encodeName(fifo).constData(), 0400) == 0);
    const QString image =
        hang == "image fifo" ? fifo : writeFile(config.path(), "a.dsk", testImage());
    writeFile(config.path(), "halvex.ini",
              QString("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\n[Disks]\nDisk0=%2\n")
                  .arg(port)
                  .arg(image)
                  .toUtf8());
    // A reader that opens and never reads: the first writes fill the FIFO, then block.
    int reader = -1;
    if (hang == "print fifo")
        reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Halvex halvex(
        config.path(),
        {"--headless", "--print-to", hang == "print fifo" ? fifo : config.path() + "/p.txt"},
        QProcess::SeparateChannels);
    auto client = connectWhenListening(port);
    QVERIFY(client);
    std::atomic<bool> stop{false};
    std::thread pipelining;
    std::unique_ptr<TcpClient> second;
    if (hang == "print fifo") {
        // Far more than the FIFO holds, in many flushes.
        QByteArray wire;
        for (int i = 0; i < 2000; ++i)
            wire += bytes({0x50, 'x'}).repeated(60) + bytes({0x50, '\r', 0x46});
        QVERIFY(writeExactly(client->fd(), wire));
        QVERIFY(timeBarrier(client->fd()));
    } else if (hang == "image fifo") {
        QVERIFY(timeBarrier(client->fd()));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += halvex.process.readAllStandardError())
                                     .contains("The file is a FIFO, not a disk image"),
                                 20000);
    } else {
        const int fd = client->fd();
        pipelining = std::thread([fd, &stop] {
            const QByteArray batch = readRequest(0, 1).repeated(20);
            while (!stop.load()) {
                if (!writeExactly(fd, batch, 2000) ||
                    readExactly(fd, 20 * 259, 2000).size() != 20 * 259)
                    return;
            }
        });
        QTest::qWait(100);
        second = std::make_unique<TcpClient>(port);
        QVERIFY(second->connected());
        QTest::qWait(100);
    }
    QVERIFY(endsWithoutHanging(halvex));
    stop = true;
    if (pipelining.joinable())
        pipelining.join();
    if (reader >= 0)
        ::close(reader);
    ::chmod(QFile::encodeName(fifo).constData(), 0600);
}

void TestService::latin1ConfigPath()
{
    // Names that are not UTF-8 from the command line keep their bytes to the end: the
    // settings file is read, locked and written back at exit under its own name, and the
    // printer output goes to the file named.
    QTemporaryDir config;
    const QByteArray dir = QFile::encodeName(config.path());
    const QByteArray ini = dir + "/caf\xE9.ini";
    const QByteArray printed = dir + "/print\xE9.txt";
    const quint16 port = freeTcpPort();
    {
        QFile file(QFile::decodeName(dir + "/seed"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            QString("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\nBaud=38400\n").arg(port).toUtf8());
    }
    QVERIFY(::rename((dir + "/seed").constData(), ini.constData()) == 0);
    // The shell passes the name's bytes as they are; QProcess would encode them.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("XDG_DATA_HOME", config.path() + "/data");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start("/bin/sh", {"-c",
                              "exec \"$0\" --headless --config \"$1/$(printf 'caf\\351.ini')\" "
                              "--print-to \"$1/$(printf 'print\\351.txt')\"",
                              HALVEX_BIN, config.path()});
    QVERIFY(process.waitForStarted());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("machine type"),
                             20000);
    QVERIFY2(err.contains("machine type CoCo 1"), err.constData());
    auto client = connectWhenListening(port);
    QVERIFY(client);
    QVERIFY(writeExactly(client->fd(), bytes({0x50, 'H', 0x50, 'I', 0x50, '\r', 0x46})));
    QVERIFY(timeBarrier(client->fd()));
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);

    const auto contents = [](const QByteArray& name) {
        QFile file;
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return QByteArray("(missing)");
        return file.readAll();
    };
    // The exit wrote what the file lacked, into this file, beside the hand-written keys.
    const QByteArray text = contents(ini);
    QVERIFY2(text.contains("[Version]\nINI=1\n") && text.contains("Baud=38400\n") &&
                 text.contains("Port=100\n"),
             text.constData());
    QCOMPARE(contents(printed), QByteArray("HI\n"));
    // No second file under a mangled name (QDir leaves out names that are not UTF-8).
    QList<QByteArray> made;
    if (DIR* folder = ::opendir(dir.constData())) {
        while (const dirent* entry = ::readdir(folder))
            if (QByteArray name(entry->d_name); name.endsWith(".ini") || name.endsWith(".txt"))
                made << name;
        ::closedir(folder);
    }
    std::sort(made.begin(), made.end());
    QCOMPARE(made, (QList<QByteArray>{"caf\xE9.ini", "print\xE9.txt"}));
    // Names that are not UTF-8 are beyond QTemporaryDir's removal.
    for (const QByteArray& name : {ini, ini + ".lock", printed})
        ::unlink(name.constData());
}

void TestService::unreachableDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QByteArray("--config <FILE>");
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QByteArray("--config <FILE>");
    QTest::newRow("--help names ctl and the page")
        << QStringList{"--help"} << 0
        << QByteArray("\"halvex ctl url\"\nprints the page's address");
    QTest::newRow("--version") << QStringList{"--version"} << 0 << QByteArray("halvex 1.0.0\n");
    QTest::newRow("-v") << QStringList{"-v"} << 0 << QByteArray("halvex 1.0.0\n");
    QTest::newRow("serving") << QStringList{} << -1 << QByteArray();
}

void TestService::unreachableDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QTemporaryDir config;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", ":237"); // no X server there
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("XDG_DATA_HOME", config.path() + "/data");
    process.setProcessEnvironment(env);
    process.start(HALVEX_BIN, arguments);
    if (status >= 0) {
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);
        QVERIFY(process.readAllStandardOutput().contains(out));
        return;
    }
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("machine type"),
                             20000);
    QVERIFY2(err.startsWith("halvex: the display cannot be reached: running headless."),
             err.constData());
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
}

void TestService::windowProgramMissing()
{
    // The server package alone: asked for a window, halvex says where the window comes
    // from and serves headless.
    QTemporaryDir config;
    const QString alone = config.path() + "/bin/halvex";
    QVERIFY(QDir().mkpath(config.path() + "/bin"));
    QVERIFY(QFile::copy(HALVEX_BIN, alone));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("XDG_DATA_HOME", config.path() + "/data");
    process.setProcessEnvironment(env);
    process.start(alone, {});
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("machine type"),
                             20000);
    QVERIFY2(err.startsWith("halvex: the window program is not installed (it comes with the "
                            "package \"halvex\"): running headless."),
             err.constData());
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
