#include "AsPath.h"
#include "Fakes.h"
#include "FilePermissions.h"
#include "Pty.h"
#include "TcpTesting.h"
#include "WireTesting.h"

#include "protocol/Opcodes.h"
#include "server/Server.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// A server on a pty mapped as COM1 through a link that the test can move, with a
// 16-sector image in drive 0, started from its own settings file.
struct ServedLine {
    QTemporaryDir dir;
    std::unique_ptr<Pty> pty = std::make_unique<Pty>();
    QString device = dir.path() + "/ttyCoCo";
    QString image = dir.path() + "/disk.dsk";
    QString ini = dir.path() + "/halvex.ini";
    RecordingDialogs dialogs;
    std::unique_ptr<Server> server;

    // extra: more lines of the [Disks] section and after; the image made read-only
    // (mode 0444) when asked.
    explicit ServedLine(const QByteArray& extra = {}, bool readOnlyImage = false)
    {
        writeFile(dir.path(), "disk.dsk", testImage());
        if (readOnlyImage)
            ::chmod(QFile::encodeName(image).constData(), 0444);
        QFile::link(pty->slavePath(), device);
        writeFile(dir.path(), "halvex.ini",
                  QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\nBaud=57600\n[Disks]\nDisk0=%2\n")
                          .arg(device, image)
                          .toUtf8() +
                      extra);
        server = std::make_unique<Server>(dialogs);
        server->start(asPath(ini));
    }
    int fd() const { return pty->masterFd(); }
    QByteArray exchange(const QByteArray& request, qsizetype replySize)
    {
        if (!writeExactly(fd(), request))
            return {};
        return readExactly(fd(), replySize);
    }
};

} // namespace

// The server core with no widgets, on real pseudo-terminals: requests, clients that
// pipeline or do not read, operator actions while requests flow, a lost line, settings.
class TestServer : public QObject {
    Q_OBJECT
private slots:
    void requests();
    void pipelinedBatches();
    void clientThatDoesNotRead();
    void insertWhileRequestsFlow();
    void lostLine_data();
    void lostLine();
    void portAbsentAtStart_data();
    void portAbsentAtStart();
    void lineHeldAgainstOtherPrograms();
    void settingsSequence();
    void writeProtectedDisks_data();
    void writeProtectedDisks();
    void handOvers();
    void ledsTold();
    void driveChangesShownAtOnce();
};

void TestServer::requests()
{
    ServedLine line;
    line.server->setLogging(true);
    QSignalSpy logSpy(line.server.get(), &Server::logLinesAdded);
    QVERIFY(line.server->isPortOpen());
    QCOMPARE(line.server->portNumber(), 1);
    QCOMPARE(line.exchange(readRequest(0, 3), 259), readReply(sector(3)));

    const int year = QDate::currentDate().year();
    const QByteArray time = line.exchange(bytes({OP_TIME}), 6);
    QCOMPARE(time.size(), 6);
    QVERIFY(isYearByteSince(uint8_t(time[0]), year));

    // A write, read back from the line and from the file.
    const QByteArray data(kSectorBytes, 'w');
    const uint32_t sum = uint32_t('w') * kSectorBytes;
    QCOMPARE(line.exchange(
                 bytes({OP_WRITE, 0, 0, 0, 5}) + data + bytes({int(sum >> 8), int(sum & 0xFF)}), 1),
             bytes({ERR_NONE}));
    QCOMPARE(readFile(line.image).mid(5 * kSectorBytes, kSectorBytes), data);

    // An eject from the CoCo (SS.SQD), then the drive has no image.
    QVERIFY(writeExactly(line.fd(), bytes({OP_SETSTAT, 0, 12})));
    QTRY_VERIFY(!line.server->isLoaded(0));
    QCOMPARE(line.exchange(readRequest(0, 3), 1), bytes({ERR_READ}));
    QVERIFY(line.dialogs.notices.isEmpty());

    // The log in the order of the requests, sector lines written out at the hand-over
    // among the others, each after its time stamp.
    QStringList log;
    QTRY_VERIFY(([&] {
        line.server->deliverReports();
        log.clear();
        for (const QList<QVariant>& args : logSpy)
            log += args[0].toStringList();
        return log.size() >= 5;
    }()));
    const QStringList expected{"OP_READ[0] LSN[3] Checksum[32640] Error[0]", "OP_TIME",
                               "OP_WRITE[0] LSN[5] Checksum[30464] Error[0]",
                               "OP_SETSTAT[0] Code[SS.SQD]",
                               "OP_READ[0] LSN[3] Checksum[0] Error[244]"};
    QCOMPARE(log.size(), expected.size());
    static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d.\d\d.\d\d $)");
    for (qsizetype i = 0; i < log.size(); ++i) {
        QVERIFY2(stamp.match(log[i].left(20)).hasMatch(), qPrintable(log[i]));
        QCOMPARE(log[i].mid(20), expected[i]);
    }
}

void TestServer::pipelinedBatches()
{
    ServedLine line;
    QByteArray batch, expected;
    for (int i = 0; i < 50; ++i) {
        batch += readRequest(0, uint32_t(i % kSectors));
        expected += readReply(sector(uint32_t(i % kSectors)));
    }
    for (int round = 0; round < 200; ++round) {
        const QByteArray got = line.exchange(batch, expected.size());
        QVERIFY2(got == expected, qPrintable(QString("round %1: %2 of %3 bytes")
                                                 .arg(round)
                                                 .arg(got.size())
                                                 .arg(expected.size())));
    }
    QVERIFY(line.server->isPortOpen());
    QCoreApplication::processEvents();
    QCOMPARE(line.dialogs.notices, QStringList());
    QCOMPARE(line.server->portNumber(), 1);
}

void TestServer::clientThatDoesNotRead()
{
    ServedLine line;
    constexpr int kRequests = 100000;
    QByteArray requests;
    for (int i = 0; i < kRequests; ++i)
        requests += readRequest(0, uint32_t(i % kSectors));

    // Send as much as the line takes without reading anything, until it stops taking.
    qsizetype sent = 0;
    for (int idle = 0; idle < 30 && sent < requests.size();) {
        const ssize_t n =
            ::write(line.fd(), requests.constData() + sent, size_t(requests.size() - sent));
        if (n > 0) {
            sent += n;
            idle = 0;
        } else {
            ++idle;
            QTest::qSleep(10);
        }
    }
    QVERIFY2(sent < requests.size(), "the server kept reading requests it could not answer");
    // What waits in the server stays bounded: the queue's bound plus one read's replies.
    const std::size_t bound = SerialLink::kOutputBound + 512 / 5 * 259;
    QVERIFY2(line.server->link().peakQueuedOutput() <= bound,
             qPrintable(QString::number(line.server->link().peakQueuedOutput())));
    QVERIFY(line.server->isPortOpen());

    // Now the client reads, and sends the rest meanwhile: every reply comes, in order.
    std::thread writer([&] { writeExactly(line.fd(), requests.mid(sent)); });
    qsizetype checked = 0;
    bool inOrder = true;
    for (int i = 0; i < kRequests && inOrder; ++i) {
        const QByteArray reply = readExactly(line.fd(), 259);
        inOrder = reply == readReply(sector(uint32_t(i % kSectors)));
        checked += inOrder;
    }
    writer.join();
    QCOMPARE(checked, qsizetype(kRequests));
    QVERIFY(line.server->link().peakQueuedOutput() <= bound);
    QVERIFY(line.server->isPortOpen());
}

void TestServer::insertWhileRequestsFlow()
{
    ServedLine line;
    const QString a = writeFile(line.dir.path(), "a.dsk", QByteArray(kSectorBytes, '\x11'));
    const QString b = writeFile(line.dir.path(), "b.dsk", QByteArray(kSectorBytes, '\x22'));
    std::atomic<bool> done{false};
    QStringList faults;
    std::atomic<int> served{0};
    std::atomic<bool> faulted{false};
    {
        std::thread client([&] {
            // Ten reads in flight at a time; every reply is one whole image's sector.
            QByteArray batch;
            for (int i = 0; i < 10; ++i)
                batch += readRequest(0, 0);
            while (!done.load() && !faulted.load()) {
                const QByteArray got = line.exchange(batch, 10 * 259);
                for (int i = 0; i < 10; ++i) {
                    const QByteArray reply = got.mid(i * 259, 259);
                    if (reply != readReply(QByteArray(kSectorBytes, '\x11')) &&
                        reply != readReply(QByteArray(kSectorBytes, '\x22')) &&
                        reply != readReply(sector(0))) {
                        faults << reply.left(8).toHex();
                        faulted = true;
                    } else {
                        ++served;
                    }
                }
            }
        });
        // A check that fails below returns early: the client still stops and is joined.
        const auto stopClient = qScopeGuard([&] {
            done = true;
            client.join();
        });
        // The swaps run while requests flow: from the first reply on, until a reply after
        // them.
        QTRY_VERIFY_WITH_TIMEOUT(served.load() > 0 || faulted.load(), 20000);
        for (int swap = 0; swap < 100; ++swap)
            line.server->insertDisk(0, swap % 2 ? b : a);
        const int servedDuringSwaps = served.load();
        QTRY_VERIFY_WITH_TIMEOUT(served.load() > servedDuringSwaps || faulted.load(), 20000);
    }
    QCOMPARE(faults, QStringList());
    QCOMPARE(line.server->diskPath(0), b);
}

void TestServer::lostLine_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("another pty takes its name") << "other";
    QTest::newRow("the operator picks it again") << "operator";
    QTest::newRow("exit") << "exit";
}

// A pseudo-terminal that hung up is never reopened by itself: its number goes to the next
// program that asks for one.
void TestServer::lostLine()
{
    QFETCH(QString, then);
    ServedLine line("[Logging]\nLogFlag=1\n");
    line.server->setLogging(true);
    QSignalSpy changed(line.server.get(), &Server::portChanged);
    // Half a request, then the line hangs up, as when an adapter is pulled out. No reply
    // shows that the link took the bytes: the engine's count of them does.
    QVERIFY(writeExactly(line.fd(), bytes({OP_READ, 0, 0})));
    const auto collected = [&] {
        int n = 0;
        line.server->link().call([&] { n = line.server->engine().rxCount(); });
        return n;
    };
    QTRY_COMPARE(collected(), 2);
    line.pty.reset();
    QTRY_COMPARE(line.dialogs.notices.size(), 1);
    QCOMPARE(
        line.dialogs.notices[0],
        "EHangUp error raised, with message : The device " + line.device +
            " was disconnected; a pseudo-terminal is not reopened by itself: pick its port again.");
    QVERIFY(!line.server->isPortOpen());
    QCOMPARE(line.server->portNumber(), 0);
    QCOMPARE(line.server->lostPort(), 1);
    QVERIFY(!line.server->isWaitingForPort());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toInt(), 0);

    if (then == "exit") {
        line.server->finish({});
        QVERIFY(readFile(line.ini).contains("Port=1\n")); // the chosen port is kept
        return;
    }
    // Another program's pty now has the same name.
    line.pty = std::make_unique<Pty>();
    QFile::remove(line.device);
    QVERIFY(QFile::link(line.pty->slavePath(), line.device));
    const termios before = line.pty->slaveSettings();
    if (then == "other") {
        QTest::qWait(Server::kReconnectIntervalMs * 3 / 2);
        QVERIFY(!line.server->isPortOpen());
        const termios after = line.pty->slaveSettings();
        QCOMPARE(after.c_lflag, before.c_lflag); // not switched to raw
        QCOMPARE(after.c_iflag, before.c_iflag);
        // Nor locked: anyone may still open it.
        const int other = ::open(QFile::encodeName(line.pty->slavePath()).constData(),
                                 O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(other >= 0);
        ::close(other);
        return;
    }
    // Picked again, the line starts clean: the half request is gone.
    QVERIFY(line.server->selectPort(1));
    QCOMPARE(line.exchange(readRequest(0, 1), 259), readReply(sector(1)));
}

// A stored port whose device is not there (or whose TCP address another program holds)
// is waited for as a lost one, without a box, and opens when it comes.
void TestServer::portAbsentAtStart_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("device not plugged in") << false;
    QTest::newRow("TCP address in use") << true;
}

void TestServer::portAbsentAtStart()
{
    QFETCH(bool, tcp);
    QTemporaryDir dir;
    const QString device = dir.path() + "/ttyLate";
    auto holder = std::make_unique<TcpHolder>();
    QVERIFY(holder->ok());
    const quint16 port = holder->port();
    const QString ini = writeFile(dir.path(), "halvex.ini",
                                  QString("[Ports]\nCOM1=%1\nTCP=127.0.0.1:%2\n[COM]\nPort=%3\n")
                                      .arg(device)
                                      .arg(port)
                                      .arg(tcp ? 100 : 1)
                                      .toUtf8());
    const int n = tcp ? 100 : 1;
    RecordingDialogs dialogs;
    Server server(dialogs);
    server.start(asPath(ini));
    QCOMPARE(dialogs.notices, QStringList());
    QVERIFY(!server.isPortOpen());
    QVERIFY(server.isWaitingForPort());
    QCOMPARE(server.portNumber(), n);
    const auto entry = std::find_if(server.portList().begin(), server.portList().end(),
                                    [n](const PortEntry& e) { return e.number == n; });
    QVERIFY(entry != server.portList().end());
    QVERIFY2(entry->device.endsWith(": not present; waited for"), qPrintable(entry->device));

    std::unique_ptr<Pty> pty;
    if (tcp) {
        holder.reset();
    } else {
        pty = std::make_unique<Pty>();
        QVERIFY(QFile::link(pty->slavePath(), device));
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.isPortOpen(), Server::kReconnectIntervalMs * 20);
    QCOMPARE(server.portNumber(), n);
    QVERIFY(!server.isWaitingForPort());
    QCOMPARE(dialogs.notices, QStringList());
    server.finish({});
    QVERIFY(readFile(ini).contains(QString("Port=%1\n").arg(n).toUtf8()));
}

void TestServer::lineHeldAgainstOtherPrograms()
{
    ServedLine line;
    QSerialPort other;
    other.setPortName(line.pty->slavePath());
    QVERIFY(!other.open(QIODevice::ReadWrite));
    QCOMPARE(other.error(), QSerialPort::PermissionError);

    // Once the server lets it go, the others may have it.
    QVERIFY(line.server->selectPort(0));
    QVERIFY(other.open(QIODevice::ReadWrite));
}

void TestServer::settingsSequence()
{
    RecordingDialogs again; // the second start's
    ServedLine line("[Print]\nBuffer=AB\\r\n[Logging]\nLogFlag=1\n");
    QCOMPARE(line.server->baud(), 57600);
    QCOMPARE(line.server->diskPath(0), line.image);
    QCOMPARE(line.server->printBuffer(), QByteArray("AB\r"));
    QCOMPARE(line.server->saved().logFlag, 1);

    QVERIFY(writeExactly(line.fd(), bytes({OP_PRINT, 'C'})));
    QTRY_COMPARE(line.server->printBuffer(), QByteArray("AB\rC"));
    line.server->ejectDisk(0);
    const QString other = writeFile(line.dir.path(), "caf\u00e9 \U0001F4BE.dsk", testImage());
    line.server->insertDisk(1, other, true);
    line.server->finish({1, 0, 40, 50});
    const QByteArray text = readFile(line.ini);
    for (const char* key : {"Port=1", "Baud=57600", "Disk0=\n", "LogFlag=1", "StatsFlag=0",
                            "Buffer=AB\\rC", "Top=40", "Left=50", "COM1=", "Protect1=1"})
        QVERIFY2(text.contains(key), key);

    // A second start from the file the first one wrote: all of it back, no box, no warning.
    line.server.reset();
    line.server = std::make_unique<Server>(again);
    line.server->start(asPath(line.ini));
    line.server->deliverReports();
    QCoreApplication::processEvents();
    QCOMPARE(again.notices, QStringList());
    QCOMPARE(again.errors, QStringList());
    QCOMPARE(line.dialogs.notices + line.dialogs.errors, QStringList());
    QVERIFY(line.server->isPortOpen());
    QCOMPARE(line.server->portNumber(), 1);
    QCOMPARE(line.server->baud(), 57600);
    QCOMPARE(line.server->diskPath(0), QString());
    QCOMPARE(line.server->diskPath(1), other);
    QVERIFY(line.server->writeProtect(1));
    QCOMPARE(line.server->printBuffer(), QByteArray("AB\rC"));
}

QByteArray writeRequest(int drive, uint32_t lsn, const QByteArray& data)
{
    return bytes({OP_WRITE, drive, int(lsn >> 16) & 0xFF, int(lsn >> 8) & 0xFF, int(lsn) & 0xFF}) +
           data + checksumBytes(data);
}

// A disk the CoCo may only read: every write is answered 245, counted and logged, and the
// image stays as it was. The operator's protection comes and goes with the settings file.
void TestServer::writeProtectedDisks_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<bool>("readOnlyImage");
    QTest::addColumn<QByteArray>("savedProtect0");
    QTest::newRow("0444 image") << QByteArray() << true << QByteArray("Protect0=0");
    QTest::newRow("Protect0=1") << QByteArray("Protect0=1\n") << false << QByteArray("Protect0=1");
}

void TestServer::writeProtectedDisks()
{
    QFETCH(QByteArray, extra);
    QFETCH(bool, readOnlyImage);
    QFETCH(QByteArray, savedProtect0);

    // Root opens 0444 files for writing; here the link thread obeys the mode as any user.
    FilePermissionsEnforced enforced;
    ServedLine line(extra, readOnlyImage);
    if (readOnlyImage && !FilePermissionsEnforced::refusesWriting(line.image))
        QSKIP("this process writes read-only files regardless");
    const QByteArray before = readFile(line.image);
    line.server->setLogging(true);
    QSignalSpy logSpy(line.server.get(), &Server::logLinesAdded);
    QSignalSpy statsSpy(line.server.get(), &Server::statisticsChanged);

    QCOMPARE(line.exchange(readRequest(0, 3), 259), readReply(sector(3)));
    const QByteArray data(kSectorBytes, 'w');
    QCOMPARE(line.exchange(writeRequest(0, 5, data), 1), bytes({ERR_WRITE}));
    QCOMPARE(line.exchange(writeRequest(0, 40, data), 1), bytes({ERR_WRITE})); // beyond the end
    QCOMPARE(readFile(line.image), before);

    // The statistics are handed over just after the reply leaves: wait for the last ones.
    const auto sectorsWritten = [&] {
        line.server->deliverReports();
        return statsSpy.isEmpty() ? QString()
                                  : statsSpy.last()[0].toStringList()[Statistics::SectorsWritten];
    };
    QTRY_COMPARE(sectorsWritten(), QStringLiteral("2"));
    QStringList log;
    for (const QList<QVariant>& args : logSpy)
        log += args[0].toStringList();
    QCOMPARE(log.size(), 3);
    QVERIFY2(log[1].endsWith("OP_WRITE[0] LSN[5] Checksum[30464] Error[245]"), qPrintable(log[1]));
    QVERIFY(line.dialogs.notices.isEmpty()); // mounted without a word

    // The operator's switch: lifts the protection of a writable image only.
    line.server->setWriteProtect(0, false);
    QCOMPARE(line.exchange(writeRequest(0, 5, data), 1),
             bytes({readOnlyImage ? ERR_WRITE : ERR_NONE}));
    line.server->setWriteProtect(0, !readOnlyImage);
    line.server->finish({});
    const QByteArray text = readFile(line.ini);
    for (const QByteArray& key :
         {savedProtect0, QByteArray("Protect1=0"), QByteArray("Protect3=0")})
        QVERIFY2(text.contains(key), key.constData());
}

// The window hears of an LED when it goes on, changes colour or goes out, and at once,
// not at the next hand-over; a CoCo reading without a pause (for longer than a hand-over
// interval) keeps it lit without a word, and it goes out no sooner than its time after
// the last access.
void TestServer::ledsTold()
{
    ServedLine line;
    RecordingDriveView view;
    line.server->setDriveView(0, &view);
    // The LED of the disk inserted at the start goes out first.
    QTRY_COMPARE_WITH_TIMEOUT(line.server->shownLed(0), LedClock::Led::Off, 5000);
    view.calls.clear();
    QElapsedTimer clock;
    clock.start();
    qint64 wentOut = -1;
    QString writtenShown = "0";
    QString writtenWhenRed;
    connect(line.server.get(), &Server::statisticsChanged, this,
            [&](const QStringList& texts) { writtenShown = texts[Statistics::SectorsWritten]; });
    connect(line.server.get(), &Server::driveLedChanged, this, [&](int n, LedClock::Led led) {
        if (n == 0 && led == LedClock::Led::Off)
            wentOut = clock.elapsed();
        if (n == 0 && led == LedClock::Led::Red)
            writtenWhenRed = writtenShown;
    });
    std::atomic<qint64> lastAccess{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> ok{true};
    std::thread client([&] {
        const qint64 until = 2 * Server::kReportIntervalMs;
        for (uint32_t lsn = 0; clock.elapsed() < until; lsn = (lsn + 1) % 16) {
            ok = ok && line.exchange(readRequest(0, lsn), 259) == readReply(sector(lsn));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok = ok && line.exchange(writeRequest(0, 3, sector(3)), 1) == QByteArray(1, 0);
        lastAccess = clock.elapsed();
        finished = true;
    });
    const auto leds = [&] {
        QStringList out;
        for (const QString& call : view.calls)
            if (call.startsWith("green") || call.startsWith("red") || call == "lights off")
                out << call;
        return out;
    };
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 20000);
    client.join();
    QVERIFY(ok.load());
    QTRY_COMPARE(leds(), (QStringList{"green 0", "red 0", "lights off"}));
    // The red LED did not wait for the hand-over that shows the write's statistics.
    QCOMPARE(writtenWhenRed, QString("0"));
    QTRY_COMPARE(writtenShown, QString("1"));
    QVERIFY2(wentOut - lastAccess.load() >= 95,
             qPrintable(QString("out %1 ms after the write").arg(wentOut - lastAccess)));
    QCOMPARE(line.server->shownLed(0), LedClock::Led::Off);
}

void TestServer::driveChangesShownAtOnce()
{
    // While the CoCo reads and the hand-overs run at their interval, the operator protects
    // the disk: the drive shows it at once, not with the next hand-over of the statistics
    // (nor with the next LED change: the LED stays lit while the CoCo reads).
    ServedLine line;
    int handOvers = 0;
    int handOversAtChange = -1;
    int handOversWhenShown = -1;
    struct ProtectView : RecordingDriveView {
        std::function<void()> shown;
        void setWriteProtected(bool on, bool readOnly) override
        {
            RecordingDriveView::setWriteProtected(on, readOnly);
            shown();
        }
    } view;
    view.shown = [&] { handOversWhenShown = handOvers; };
    line.server->setDriveView(0, &view);
    connect(line.server.get(), &Server::statisticsChanged, this, [&] {
        if (++handOvers != 2)
            return; // the hand-overs run at their interval from here on
        handOversAtChange = handOvers;
        line.server->setWriteProtect(0, true);
    });
    std::atomic<bool> stop{false};
    std::thread client([&] {
        for (uint32_t lsn = 0; !stop.load(); lsn = (lsn + 1) % 16) {
            line.exchange(readRequest(0, lsn), 259);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto stopClient = qScopeGuard([&] {
        stop = true;
        client.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(handOversWhenShown >= 0, 10000);
    QCOMPARE(view.calls.filter("protect"), QStringList{"protect on"});
    QCOMPARE(handOversWhenShown, handOversAtChange);
}

QTEST_GUILESS_MAIN(TestServer)
void TestServer::handOvers()
{
    // A client reads as fast as it can for two and a half intervals (and at least 100
    // times, however slow the machine), from a thread of its own, while this thread runs
    // the views' event loop: the statistics come at most every interval, the last ones
    // without a further request, and then the hand-overs rest.
    ServedLine line;
    line.server->setLogging(true);
    QSignalSpy statsSpy(line.server.get(), &Server::statisticsChanged);
    QSignalSpy logSpy(line.server.get(), &Server::logLinesAdded);
    QList<qint64> when;
    QElapsedTimer clock;
    clock.start();
    connect(line.server.get(), &Server::statisticsChanged, this, [&] { when << clock.elapsed(); });
    std::atomic<int> served{0};
    std::atomic<bool> finished{false};
    std::thread client([&] {
        while ((clock.elapsed() < 5 * Server::kReportIntervalMs / 2 || served.load() < 100) &&
               line.exchange(readRequest(0, 2), 259) == readReply(sector(2)))
            ++served;
        finished = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 60000);
    client.join();
    QVERIFY(served.load() >= 100);
    const QString count = QString::number(served.load());
    QTRY_COMPARE(statsSpy.last()[0].toStringList()[Statistics::SectorsRead], count);
    // Measured where the views get them, so one hand-over seen late (this thread had no
    // turn for a moment) makes the next gap look short: the gaps are judged together.
    QVERIFY(when.size() >= 3);
    const qint64 span = when.last() - when.first();
    QVERIFY2(span >= (when.size() - 1) * (Server::kReportIntervalMs - 5),
             qPrintable(QString("%1 hand-overs in %2 ms").arg(when.size()).arg(span)));
    QStringList log;
    for (const QList<QVariant>& args : logSpy)
        log += args[0].toStringList();
    QCOMPARE(log.size(), served.load());

    const auto handed = statsSpy.size();
    QTest::qWait(3 * Server::kReportIntervalMs);
    QCOMPARE(statsSpy.size(), handed);
    // After the rest, the next request is handed over again.
    QCOMPARE(line.exchange(readRequest(0, 2), 259), readReply(sector(2)));
    QTRY_COMPARE(statsSpy.last()[0].toStringList()[Statistics::SectorsRead],
                 QString::number(served.load() + 1));
}

#include "tst_server.moc"
