// Sector-read round trips per second over loopback TCP: the real halvex program (offscreen,
// both panels open) serving its emulator link against a minimal C responder on a TCP
// socket, with logging off and on; then the same over a pty (bench_roundtrip) beside it.
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A client connection to 127.0.0.1:port, as an emulator makes it.
struct Connection {
    int fd = -1;
    explicit Connection(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A peer program listening on a loopback port until destroyed, and our connection to it.
struct TcpPeer {
    quint16 port = freePort();
    QProcess process;
    std::unique_ptr<Connection> connection;
    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.start(program, args);
        if (!process.waitForStarted())
            return false;
        for (int i = 0; i < 400; ++i) {
            connection = std::make_unique<Connection>(port);
            if (connection->fd >= 0)
                return true;
            QThread::msleep(25);
        }
        return false;
    }
    ~TcpPeer()
    {
        connection.reset();
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
    int fd() const { return connection->fd; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString halvex = QStringLiteral(HALVEX_BIN);
    const QString here = QCoreApplication::applicationDirPath();
    const int count = argc > 1 ? atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 15;

    QTemporaryDir dir;
    const QString image = dir.path() + QStringLiteral("/bench.dsk");
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(64 * 256, char(0x5A)));
    }

    std::printf("Loopback TCP: sector-read round trips per second, median of %d alternating "
                "rounds of %d\n",
                rounds, count);
    std::printf("%-8s %14s %10s %8s\n", "logging", "C responder/s", "halvex/s", "ratio");
    for (int logging : {0, 1}) {
        TcpPeer reference;
        if (!reference.start(here + QStringLiteral("/tcp_responder"),
                             {QString::number(reference.port), image}))
            return 1;
        TcpPeer served;
        const QString config = dir.path() + QStringLiteral("/cfg%1").arg(logging);
        QDir().mkpath(config);
        QFile ini(config + QStringLiteral("/halvex.ini"));
        ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
        ini.write(QStringLiteral("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\n[Logging]\n"
                                 "LogFlag=%2\nStatsFlag=1\n[Disks]\nDisk0=%3\n")
                      .arg(served.port)
                      .arg(logging)
                      .arg(image)
                      .toUtf8());
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        if (!served.start(halvex, {}, env))
            return 1;
        QThread::msleep(300); // let the panels finish sliding open
        bench::roundTrips(reference.fd(), 200); // warm-up
        bench::roundTrips(served.fd(), 200);

        QList<double> referenceRates, servedRates;
        for (int r = 0; r < rounds; ++r) {
            referenceRates << bench::roundTrips(reference.fd(), count);
            servedRates << bench::roundTrips(served.fd(), count);
        }
        const double a = bench::median(referenceRates), b = bench::median(servedRates);
        std::printf("%-8s %14.0f %10.0f %8.2f\n", logging ? "on" : "off", a, b, b / a);
    }
    std::printf("\nThe serial link beside it (pty):\n");
    std::fflush(stdout);
    QProcess serial;
    serial.setProcessChannelMode(QProcess::ForwardedChannels);
    serial.start(here + QStringLiteral("/bench_roundtrip"),
                 {QString::number(count), QString::number(rounds)});
    serial.waitForFinished(-1);
    return serial.exitCode();
}
