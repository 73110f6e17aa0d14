// What the window costs next to the CoCo: the window program with both panels open and
// logging on, served at a CoCo 3's wire rate (about 43 sector reads a second) for a
// while, then left idle as long; beside it, in the same run and at the same rate, the
// headless program and the minimal C responder. The window runs offscreen and, when Xvfb
// and openbox are there, on an X server with a window manager, whose own CPU is shown.
// The window also runs with both panels closed and logging off, offscreen.
// The control API is off in all of them: its cost is the same with or without a window.
// Usage: bench_window [seconds per phase]
#include "BenchSupport.h"
#include "Desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <cstdio>

using namespace bench;

namespace {

constexpr double kWireRate = 43; // sector reads a second at 115,200 bps

// CPU time of each thread of a process, in nanoseconds, by thread id.
using ThreadTimes = QHash<QString, double>;

ThreadTimes threadTimes(qint64 pid)
{
    ThreadTimes times;
    const QDir tasks(QString("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task) + "/schedstat");
        if (f.open(QIODevice::ReadOnly))
            times.insert(task, f.readAll().split(' ').value(0).toDouble());
    }
    return times;
}

// CPU time the process spent since before, in nanoseconds. A thread that ended meanwhile
// (an idle pool thread expires) counts with nothing; its time before must not come off.
double cpuSince(qint64 pid, const ThreadTimes& before)
{
    double spent = 0;
    const ThreadTimes now = threadTimes(pid);
    for (auto it = now.begin(); it != now.end(); ++it)
        spent += it.value() - before.value(it.key(), 0);
    return spent;
}

// The main thread's CPU time in nanoseconds, and how often it has been woken.
struct MainThread {
    double nanoseconds = 0;
    long wakeUps = 0;
};

MainThread mainThread(qint64 pid)
{
    MainThread m;
    QFile stat(QString("/proc/%1/task/%1/schedstat").arg(pid));
    if (stat.open(QIODevice::ReadOnly))
        m.nanoseconds = stat.readAll().split(' ').value(0).toDouble();
    QFile status(QString("/proc/%1/task/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                m.wakeUps = line.mid(line.indexOf(':') + 1).trimmed().toLong();
    return m;
}

// halvex.ini in dir: the line on device, disk 0 in, both panels open with logging on (or
// both closed with logging off).
QString writeSettings(const QString& dir, const QString& device, const QString& image,
                      bool panels = true)
{
    QDir().mkpath(dir);
    QFile ini(dir + "/halvex.ini");
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=%3\nStatsFlag=%3\n"
                      "[Disks]\nDisk0=%2\n[Control]\nListen=off\n")
                  .arg(device, image)
                  .arg(panels ? 1 : 0)
                  .toUtf8());
    return ini.fileName();
}

double share(double nanoseconds, double seconds)
{
    return nanoseconds / (seconds * 1e9) * 100;
}

struct Figures {
    double busy = 0;        // % of one core at the wire rate, all threads
    double mainBusy = 0;    // the main thread's part of it
    double idle = 0;        // % of one core with nothing to serve
    long idleWakeUps = 0;   // times the main thread woke meanwhile
    double serverBusy = -1; // the X server's share at the wire rate (-1: no X server)
    double serverIdle = -1;
};

// Serves the running program at the wire rate, then leaves it idle, as long each.
// xserver: the pid of the X server it draws on, or 0.
bool measure(Peer& peer, double seconds, qint64 xserver, Figures& out, bool idleToo)
{
    const qint64 pid = peer.process.processId();
    ThreadTimes before = threadTimes(pid);
    MainThread mainBefore = mainThread(pid);
    ThreadTimes serverBefore = xserver ? threadTimes(xserver) : ThreadTimes();
    if (!serveAtRate(peer.pty.master, kWireRate, seconds))
        return false;
    out.busy = share(cpuSince(pid, before), seconds);
    out.mainBusy = share(mainThread(pid).nanoseconds - mainBefore.nanoseconds, seconds);
    if (xserver)
        out.serverBusy = share(cpuSince(xserver, serverBefore), seconds);
    if (!idleToo)
        return true;
    QThread::msleep(1500); // the lights go out and the last hand-over runs
    before = threadTimes(pid);
    mainBefore = mainThread(pid);
    serverBefore = xserver ? threadTimes(xserver) : ThreadTimes();
    QThread::msleep(unsigned(seconds * 1000));
    out.idle = share(cpuSince(pid, before), seconds);
    out.idleWakeUps = mainThread(pid).wakeUps - mainBefore.wakeUps;
    if (xserver)
        out.serverIdle = share(cpuSince(xserver, serverBefore), seconds);
    return true;
}

bool measureWindow(const char* where, const QString& config, const QString& image,
                   QProcessEnvironment env, double seconds, qint64 xserver, bool panels = true)
{
    env.insert("XDG_CONFIG_HOME", config);
    Peer window;
    writeSettings(config, window.pty.path, image, panels);
    if (!window.start(QStringLiteral(HALVEX_BIN), {}, env))
        return false;
    QThread::msleep(2500); // start-up, the window manager's framing and the slides are over
    Figures f;
    if (!measure(window, seconds, xserver, f, true))
        return false;
    std::printf("window program %s, %s:\n", where,
                panels ? "both panels open, logging on" : "both panels closed, logging off");
    std::printf("  CPU at 43 sector reads/s: %.2f%% of one core (%.2f%% on the window's "
                "thread)\n",
                f.busy, f.mainBusy);
    if (f.serverBusy >= 0)
        std::printf("  X server meanwhile:       %.2f%% of one core\n", f.serverBusy);
    std::printf("  CPU idle:                 %.3f%% of one core, window's thread woken %ld "
                "times in %.0f s\n",
                f.idle, f.idleWakeUps, seconds);
    if (f.serverIdle >= 0)
        std::printf("  X server meanwhile:       %.3f%% of one core\n", f.serverIdle);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? atof(argv[1]) : 20;
    QTemporaryDir dir;
    const QString image = writeBenchImage(dir.path());

    const QProcessEnvironment env = offscreenEnvironment(dir.path() + "/data");
    if (!measureWindow("offscreen", dir.path() + "/offscreen", image, env, seconds, 0) ||
        !measureWindow("offscreen", dir.path() + "/closed", image, env, seconds, 0, false))
        return 1;
    {
        halvex::test::Desktop desktop;
        if (desktop.ok()) {
            const QProcessEnvironment x11 = onDisplay(env, desktop.display());
            if (!measureWindow("on Xvfb with openbox", dir.path() + "/x11", image, x11, seconds,
                               desktop.serverProcessId()))
                return 1;
        } else {
            std::printf("window program on Xvfb with openbox: not measured (%s)\n",
                        qPrintable(desktop.problem()));
        }
    }
    {
        Peer service;
        const QString ini = writeSettings(dir.path() + "/service", service.pty.path, image);
        if (!service.start(QStringLiteral(HALVEX_BIN),
                           {"--headless", "--config", ini, "--print-to", "/dev/null"}, env))
            return 1;
        QThread::msleep(500);
        Figures f;
        if (!measure(service, seconds, 0, f, false))
            return 1;
        std::printf("headless program, logging on (to the null device):\n");
        std::printf("  CPU at 43 sector reads/s: %.2f%% of one core\n", f.busy);
        std::fflush(stdout);
    }
    {
        Peer reference;
        if (!reference.start(QCoreApplication::applicationDirPath() + QStringLiteral("/responder"),
                             {reference.pty.path, image}))
            return 1;
        QThread::msleep(200);
        Figures f;
        if (!measure(reference, seconds, 0, f, false))
            return 1;
        std::printf("minimal C responder:\n");
        std::printf("  CPU at 43 sector reads/s: %.2f%% of one core\n", f.busy);
    }
    return 0;
}
