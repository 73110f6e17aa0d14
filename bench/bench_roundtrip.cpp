// Sector-read round trips per second over a pseudo-terminal: the real halvex program
// (offscreen) against a minimal C responder on the same kind of line, with logging off
// and on. Prints both rates and their ratio.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct PtyPair {
    int master = -1;
    int slave = -1;
    QString path;
    PtyPair()
    {
        char name[256] = {};
        openpty(&master, &slave, name, nullptr, nullptr);
        path = QString::fromLocal8Bit(name);
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~PtyPair()
    {
        ::close(master);
        ::close(slave);
    }
};

bool readExactly(int fd, char* p, size_t n, int timeoutMs)
{
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// Round trips per second of sector reads; -1 if the peer does not answer.
double roundTrips(int master, int count)
{
    char request[5] = {0x52, 0, 0, 0, 0};
    char reply[259];
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        request[4] = char(i % 64);
        if (::write(master, request, 5) != 5 || !readExactly(master, reply, sizeof reply, 5000))
            return -1;
    }
    return count / (double(timer.nsecsElapsed()) / 1e9);
}

bool holds(qint64 pid, const QString& device)
{
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System))
        if (fd.symLinkTarget() == device)
            return true;
    return false;
}

bool waitUntilHeld(const QProcess& p, const QString& device)
{
    for (int i = 0; i < 400; ++i) {
        if (holds(p.processId(), device))
            return true;
        QThread::msleep(25);
    }
    return false;
}

} // namespace

// A peer serving one pseudo-terminal pair until destroyed.
struct Peer {
    PtyPair pty;
    QProcess process;
    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.start(program, args);
        return process.waitForStarted() && waitUntilHeld(process, pty.path);
    }
    ~Peer()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
};

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString halvex = QStringLiteral(HALVEX_BIN);
    const QString responder = QCoreApplication::applicationDirPath() + QStringLiteral("/responder");
    const QString qtResponder =
        QCoreApplication::applicationDirPath() + QStringLiteral("/qt_responder");
    const int count = argc > 1 ? atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 15;

    QTemporaryDir dir;
    const QString image = dir.path() + QStringLiteral("/bench.dsk");
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(64 * 256, char(0x5A)));
    }

    std::printf("Sector-read round trips per second, median of %d alternating rounds of %d\n",
                rounds, count);
    std::printf("%-8s %14s %14s %10s %8s %10s\n", "logging", "C responder/s", "Qt responder/s",
                "halvex/s", "ratio", "Qt ratio");
    for (int logging : {0, 1}) {
        Peer reference;
        if (!reference.start(responder, {reference.pty.path, image}))
            return 1;
        Peer qtFloor;
        if (!qtFloor.start(qtResponder, {qtFloor.pty.path, image}))
            return 1;
        Peer served;
        const QString config = dir.path() + QStringLiteral("/cfg%1").arg(logging);
        QDir().mkpath(config);
        QFile ini(config + QStringLiteral("/halvex.ini"));
        ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
        ini.write(QStringLiteral("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=%2\n"
                                 "[Disks]\nDisk0=%3\n")
                      .arg(served.pty.path)
                      .arg(logging)
                      .arg(image)
                      .toUtf8());
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        if (!served.start(halvex, {}, env))
            return 1;
        QThread::msleep(300); // let the log panel finish sliding open
        roundTrips(reference.pty.master, 200); // warm-up
        roundTrips(qtFloor.pty.master, 200);
        roundTrips(served.pty.master, 200);

        QList<double> referenceRates, qtRates, servedRates;
        for (int r = 0; r < rounds; ++r) {
            referenceRates << roundTrips(reference.pty.master, count);
            qtRates << roundTrips(qtFloor.pty.master, count);
            servedRates << roundTrips(served.pty.master, count);
        }
        const double a = median(referenceRates), q = median(qtRates), b = median(servedRates);
        std::printf("%-8s %14.0f %14.0f %10.0f %8.2f %10.2f\n", logging ? "on" : "off", a, q, b,
                    b / a, q / a);
    }
    return 0;
}
