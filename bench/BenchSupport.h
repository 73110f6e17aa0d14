#pragma once
// What the benchmarks share: pty pairs, exact reads, and peers served on a pty.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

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

inline bool readExactly(int fd, char* p, size_t n, int timeoutMs)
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

inline bool holds(qint64 pid, const QString& device)
{
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System))
        if (fd.symLinkTarget() == device)
            return true;
    return false;
}

inline bool waitUntilHeld(const QProcess& p, const QString& device)
{
    for (int i = 0; i < 400; ++i) {
        if (holds(p.processId(), device))
            return true;
        QThread::msleep(25);
    }
    return false;
}

// A peer serving one pseudo-terminal pair until destroyed.
struct Peer {
    PtyPair pty;
    QProcess process;
    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        // Nobody reads the peers' output while they are timed: a full pipe would stall them.
        process.setStandardOutputFile(QProcess::nullDevice());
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

// Sends reads at the given rate for the given time; false if a reply does not come.
inline bool serveAtRate(int master, double perSecond, double seconds)
{
    char request[5] = {0x52, 0, 0, 0, 0};
    char reply[259];
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; clock.elapsed() < seconds * 1000; ++i) {
        request[4] = char(i % 64);
        if (::write(master, request, 5) != 5 || !readExactly(master, reply, sizeof reply, 5000))
            return false;
        const qint64 due = qint64((i + 1) * 1000 / perSecond);
        if (due > clock.elapsed())
            QThread::msleep(unsigned(due - clock.elapsed()));
    }
    return true;
}

// Round trips per second of sector reads on a line or socket; -1 if the peer does not answer.
// Each trip's time in nanoseconds is added to trips when given.
inline double roundTrips(int fd, int count, QList<qint64>* trips = nullptr)
{
    char request[5] = {0x52, 0, 0, 0, 0};
    char reply[259];
    QElapsedTimer timer;
    timer.start();
    qint64 last = 0;
    for (int i = 0; i < count; ++i) {
        request[4] = char(i % 64);
        if (::write(fd, request, 5) != 5 || !readExactly(fd, reply, sizeof reply, 5000))
            return -1;
        if (trips) {
            const qint64 now = timer.nsecsElapsed();
            trips->append(now - last);
            last = now;
        }
    }
    return count / (double(timer.nsecsElapsed()) / 1e9);
}

// The value below which the given share of the samples lie (0.5: the median).
inline double percentile(QList<qint64> samples, double share)
{
    if (samples.isEmpty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return double(samples[qsizetype(share * double(samples.size() - 1))]);
}

// The 64-sector image that every peer serves, in dir.
inline QString writeBenchImage(const QString& dir)
{
    const QString image = dir + QStringLiteral("/bench.dsk");
    QFile f(image);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(64 * 256, char(0x5A)));
    return image;
}

// The window program's environment with no display of its own: offscreen, its data
// under dataDir.
inline QProcessEnvironment offscreenEnvironment(const QString& dataDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", dataDir);
    return env;
}

// The same environment on an X display.
inline QProcessEnvironment onDisplay(QProcessEnvironment env, const QString& display)
{
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", display);
    return env;
}

// The settings file halvex.ini with text in the folder config, made if need be, and the
// environment in which halvex runs offscreen with it.
inline QProcessEnvironment halvexEnvironment(const QString& config, const QString& ini)
{
    QDir().mkpath(config);
    QFile file(config + QStringLiteral("/halvex.ini"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(ini.toUtf8());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    return env;
}

inline double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
