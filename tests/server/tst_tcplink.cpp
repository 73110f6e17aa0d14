#include "AsPath.h"
#include "Fakes.h"
#include "TcpTesting.h"
#include "WireTesting.h"

#include "protocol/Opcodes.h"
#include "server/Server.h"

#include <QDate>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace halvex;
using namespace halvex::test;

namespace {

// A server whose settings pick the emulator link (port 100) on a free loopback port, with
// the 16-sector test image in drive 0.
struct ServedTcp {
    QTemporaryDir dir;
    quint16 port = freeTcpPort();
    QString image = dir.path() + "/disk.dsk";
    QString ini = dir.path() + "/halvex.ini";
    RecordingDialogs dialogs;
    std::unique_ptr<Server> server;

    explicit ServedTcp(const QByteArray& extra = {}, const QString& address = {})
    {
        writeFile(dir.path(), "disk.dsk", testImage());
        const QString tcp = address.isEmpty() ? QString("127.0.0.1:%1").arg(port) : address;
        writeFile(dir.path(), "halvex.ini",
                  QString("[Ports]\nTCP=%1\n[COM]\nPort=100\n[Disks]\nDisk0=%2\n")
                          .arg(tcp, image)
                          .toUtf8() +
                      extra);
        restart();
    }
    void restart()
    {
        server.reset();
        server = std::make_unique<Server>(dialogs);
        server->start(asPath(ini));
    }
    std::unique_ptr<TcpClient> connect() const { return std::make_unique<TcpClient>(port); }
};

QByteArray exchange(const TcpClient& client, const QByteArray& request, qsizetype replySize)
{
    if (!writeExactly(client.fd(), request))
        return {};
    return readExactly(client.fd(), replySize);
}

QByteArray writeRequest(uint32_t lsn, const QByteArray& data, const QByteArray& checksum)
{
    return bytes({OP_WRITE, 0, 0, 0, int(lsn)}) + data + checksum;
}

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::System).size());
}

// CPU time of this process so far, user and system, in milliseconds.
double cpuMilliseconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Leaves this process without a free descriptor, but for one given back by releaseOne(),
// until destroyed.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = rlim_t(openDescriptors() + 64);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;)
            held_.push_back(fd);
    }
    void releaseOne()
    {
        ::close(held_.back());
        held_.pop_back();
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : held_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

} // namespace

// The emulator link: the server listening on loopback TCP, with clients that come, go,
// pipeline, send garbage, vanish mid-request and crowd in.
class TestTcpLink : public QObject {
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void timeAndEject();
    void oneClientAtATime();
    void clientGoesMidRequest_data();
    void clientGoesMidRequest();
    void thousandConnects();
    void outOfDescriptors();
    void listenFailure_data();
    void listenFailure();
    void settingsRoundTrip();
};

void TestTcpLink::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("pieces"); // sent in this many pieces, apart in time
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("sector5"); // LSN 5 of the image afterwards

    const QByteArray data(kSectorBytes, 'w');
    const QByteArray readEx = bytes({OP_READEX, 0, 0, 0, 2});
    QTest::newRow("read") << readRequest(0, 3) << 1 << readReply(sector(3)) << sector(5);
    QTest::newRow("read split in three")
        << readRequest(0, 4) << 3 << readReply(sector(4)) << sector(5);
    QTest::newRow("write") << writeRequest(5, data, checksumBytes(data)) << 1 << bytes({ERR_NONE})
                           << data;
    QTest::newRow("write split in five")
        << writeRequest(5, data, checksumBytes(data)) << 5 << bytes({ERR_NONE}) << data;
    QTest::newRow("write with a wrong checksum")
        << writeRequest(5, data, bytes({0, 1})) << 1 << bytes({ERR_CHECKSUM}) << sector(5);
    QTest::newRow("extended read")
        << readEx + checksumBytes(sector(2)) << 2 << sector(2) + bytes({ERR_NONE}) << sector(5);
    QTest::newRow("extended read, wrong checksum")
        << readEx + bytes({0, 0}) << 1 << sector(2) + bytes({ERR_CHECKSUM}) << sector(5);
    QTest::newRow("garbage skipped before a read")
        << bytes({0x00, 0x01, 0x99, 0xAB, 0x10}) + readRequest(0, 7) << 2 << readReply(sector(7))
        << sector(5);
    QTest::newRow("pipelined reads") << readRequest(0, 1) + readRequest(0, 2) << 1
                                     << readReply(sector(1)) + readReply(sector(2)) << sector(5);
}

void TestTcpLink::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, pieces);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, sector5);
    ServedTcp served;
    QVERIFY(served.server->isPortOpen());
    QCOMPARE(served.server->portNumber(), 100);
    auto client = served.connect();
    QVERIFY(client->connected());

    const qsizetype piece = (request.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < request.size(); at += piece) {
        QVERIFY(writeExactly(client->fd(), request.mid(at, piece)));
        QTest::qSleep(20);
    }
    QCOMPARE(readExactly(client->fd(), reply.size()), reply);
    QCOMPARE(readFile(served.image).mid(5 * kSectorBytes, kSectorBytes), sector5);
    QCOMPARE(served.dialogs.notices, QStringList());
}

void TestTcpLink::timeAndEject()
{
    ServedTcp served;
    auto client = served.connect();
    const int year = QDate::currentDate().year();
    const QByteArray time = exchange(*client, bytes({OP_TIME}), 6);
    QCOMPARE(time.size(), 6);
    QVERIFY(isYearByteSince(uint8_t(time[0]), year));

    QVERIFY(writeExactly(client->fd(), bytes({OP_SETSTAT, 0, 12})));
    QTRY_VERIFY(!served.server->isLoaded(0));
    QCOMPARE(exchange(*client, readRequest(0, 3), 1), bytes({ERR_READ}));
}

void TestTcpLink::oneClientAtATime()
{
    ServedTcp served("[Logging]\nLogFlag=1\n");
    served.server->setLogging(true);
    QSignalSpy logged(served.server.get(), &Server::logLinesAdded);

    // The first client sends nothing for a while; a second one is closed at once.
    auto first = served.connect();
    QVERIFY(first->connected());
    QTest::qSleep(50);
    auto second = served.connect();
    QVERIFY(second->closedByServer());
    QCOMPARE(exchange(*first, readRequest(0, 1), 259), readReply(sector(1)));
    QTRY_VERIFY(!logged.isEmpty());
    const QString line = logged.first().first().toStringList().first();
    QVERIFY2(line.mid(20).startsWith("Refused a second TCP client from 127.0.0.1:"),
             qPrintable(line));

    // Once the first goes, the listener takes the next.
    first->close();
    auto third = served.connect();
    QCOMPARE(exchange(*third, readRequest(0, 2), 259), readReply(sector(2)));

    // Choosing "No Device" drops the client and stops listening.
    QVERIFY(served.server->selectPort(0));
    QVERIFY(third->closedByServer());
    QVERIFY(!served.connect()->connected());
    QCOMPARE(served.dialogs.notices, QStringList());
}

void TestTcpLink::clientGoesMidRequest_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("readFirst"); // bytes the client reads before it goes
    const QByteArray data(kSectorBytes, 'x');
    QByteArray manyReads;
    for (int i = 0; i < 2000; ++i)
        manyReads += readRequest(0, uint32_t(i % kSectors));
    QTest::newRow("after a whole request") << readRequest(0, 1) << 259;
    QTest::newRow("half a read") << bytes({OP_READ, 0, 0}) << 0;
    QTest::newRow("half a write") << writeRequest(5, data, checksumBytes(data)).left(100) << 0;
    QTest::newRow("write without its checksum") << writeRequest(5, data, {}) << 0;
    QTest::newRow("extended read before its checksum") << bytes({OP_READEX, 0, 0, 0, 1}) << 256;
    QTest::newRow("while its replies are sent") << manyReads << 259;
}

void TestTcpLink::clientGoesMidRequest()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, readFirst);
    ServedTcp served;
    {
        auto client = served.connect();
        QVERIFY(writeExactly(client->fd(), sent));
        QCOMPARE(readExactly(client->fd(), readFirst).size(), qsizetype(readFirst));
    }
    // The next client's bytes start a request of their own: nothing of the last one is
    // completed with them.
    auto next = served.connect();
    QCOMPARE(exchange(*next, readRequest(0, 6), 259), readReply(sector(6)));
    QCOMPARE(readFile(served.image), testImage());
    // What the link reported when the client went has reached the server by now, and a
    // box it opened would be queued behind that: neither is a failure of the port.
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::processEvents();
    QVERIFY(served.server->isPortOpen());
    QCOMPARE(served.server->portNumber(), 100);
    QCOMPARE(served.dialogs.notices, QStringList());
    QCOMPARE(served.dialogs.errors, QStringList());
}

void TestTcpLink::thousandConnects()
{
    ServedTcp served;
    const int before = openDescriptors();
    for (int i = 0; i < 1000; ++i) {
        TcpClient client(served.port);
        QVERIFY(client.connected());
        if (i % 3 == 1)
            QVERIFY(writeExactly(client.fd(), bytes({OP_WRITE, 0, 0, 0, 5, 'a', 'b'})));
        else if (i % 3 == 2)
            QVERIFY(writeExactly(client.fd(), readRequest(0, 1)));
    }
    auto last = served.connect();
    QCOMPARE(exchange(*last, readRequest(0, 9), 259), readReply(sector(9)));
    last->close();
    QTRY_COMPARE(openDescriptors(), before);
    QCOMPARE(readFile(served.image), testImage());
}

void TestTcpLink::listenFailure_data()
{
    QTest::addColumn<QString>("address"); // %1: a free port
    QTest::addColumn<bool>("held");       // another program listens there
    QTest::addColumn<QString>("message");
    QTest::newRow("port in use") << "127.0.0.1:%1" << true
                                 << QStringLiteral("This port is already in use by another "
                                                   "application.\n\n%1 is already in use \u2014 "
                                                   "another copy of this program, or an "
                                                   "emulator's own server?");
    QTest::newRow("not host:port") << "nonsense" << false
                                   << "EBadAddress error raised, with message : \"nonsense\" is "
                                      "not a host:port address";
    QTest::newRow("port 0") << "127.0.0.1:0" << false
                            << "EBadAddress error raised, with message : \"127.0.0.1:0\" is not a "
                               "host:port address";
    QTest::newRow("not an address of this machine")
        << "192.0.2.1:%1" << false
        << "EBadAddress error raised, with message : Cannot assign requested address";
    QTest::newRow("a privileged port")
        << "127.0.0.1:1" << false << "EAccessDenied error raised, with message : Permission denied";
}

void TestTcpLink::listenFailure()
{
    QFETCH(QString, address);
    QFETCH(bool, held);
    QFETCH(QString, message);
    if (message.contains("EAccessDenied") && ::geteuid() == 0)
        QSKIP("root may listen on any port");
    std::optional<TcpHolder> holder;
    if (held) {
        holder.emplace();
        QVERIFY(holder->ok());
    }
    const quint16 port = held ? holder->port() : freeTcpPort();
    if (address.contains("%1"))
        address = address.arg(port);
    if (message.contains("%1"))
        message = message.arg(address);

    // At start: reported, and the list falls back to "No Device"; an address in use is
    // waited for instead, without a box.
    ServedTcp served({}, address);
    const QStringList atStart = held ? QStringList() : QStringList{message};
    QCOMPARE(served.dialogs.notices, atStart);
    QCOMPARE(served.server->portNumber(), held ? 100 : 0);
    QCOMPARE(served.server->isWaitingForPort(), held);
    QVERIFY(!served.server->isPortOpen());

    // Picked by the operator: reported, and "No Device".
    QSignalSpy changed(served.server.get(), &Server::portChanged);
    QVERIFY(!served.server->selectPort(100));
    QCOMPARE(served.dialogs.notices, atStart + QStringList{message});
    QVERIFY(!served.server->isWaitingForPort());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toInt(), 0);
}

void TestTcpLink::settingsRoundTrip()
{
    ServedTcp served;
    // The machine type keeps working and is saved, though the link has no line rate.
    QVERIFY(served.server->setBaud(38400));
    served.server->finish({});
    const QByteArray text = readFile(served.ini);
    for (const QByteArray& key : {QByteArray("Port=100"), QByteArray("Baud=38400"),
                                  "TCP=127.0.0.1:" + QByteArray::number(served.port)})
        QVERIFY2(text.contains(key), key.constData());

    // The next start listens again.
    served.restart();
    QCOMPARE(served.server->portNumber(), 100);
    QCOMPARE(served.server->baud(), 38400);
    auto client = served.connect();
    QCOMPARE(exchange(*client, readRequest(0, 8), 259), readReply(sector(8)));
    QCoreApplication::processEvents();
    QCOMPARE(served.dialogs.errors, QStringList());
    QCOMPARE(served.dialogs.notices, QStringList());
}

void TestTcpLink::outOfDescriptors()
{
    // A client that comes while the process has no descriptor left waits in the backlog:
    // the link must neither spin on it nor lose it once descriptors are free again.
    ServedTcp served;
    std::optional<DescriptorsUsedUp> usedUp(std::in_place);
    usedUp->releaseOne(); // for the client's own socket
    auto client = served.connect();
    QVERIFY(client->connected());
    const double before = cpuMilliseconds();
    QThread::msleep(1000);
    const double spent = cpuMilliseconds() - before;
    QVERIFY2(spent < 300,
             qPrintable(QString("%1 ms of CPU in 1 s without descriptors").arg(spent)));
    usedUp.reset();
    QCOMPARE(exchange(*client, readRequest(0, 4), 259), readReply(sector(4)));
}

QTEST_GUILESS_MAIN(TestTcpLink)
#include "tst_tcplink.moc"
