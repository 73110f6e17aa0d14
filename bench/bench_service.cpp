// What the program costs while it serves a CoCo 3 at its wire rate: CPU of the window
// program at about 43 sector reads a second with the statistics panel open, with logging
// on (log panel open) and off, and while idle, offscreen and on Xvfb with openbox (with the
// X server's own CPU); the headless program's CPU and memory; the minimal C responder's CPU
// at the same rate, for comparison.
// Usage: bench_service [seconds per phase]
#include "BenchSupport.h"
#include "Desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace bench;

namespace {

// CPU time of the process's main thread (the window's event loop), in nanoseconds.
double mainThreadNanoseconds(qint64 pid)
{
    QFile f(QString("/proc/%1/task/%1/schedstat").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : 0;
}

// CPU time of every thread of the process, in nanoseconds.
double cpuNanoseconds(qint64 pid)
{
    double total = 0;
    const QDir tasks(QString("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task) + "/schedstat");
        if (f.open(QIODevice::ReadOnly))
            total += f.readAll().split(' ').value(0).toDouble();
    }
    return total;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long statusKiB(qint64 pid, const char* field)
{
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

QString writeSettings(const QString& dir, const QString& device, const QString& image, bool logging)
{
    QDir().mkpath(dir);
    QFile ini(dir + "/halvex.ini");
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=%3\nStatsFlag=1\n"
                      "[Disks]\nDisk0=%2\n")
                  .arg(device, image)
                  .arg(logging ? 1 : 0)
                  .toUtf8());
    return ini.fileName();
}

struct WindowFigures {
    double busy = 0;        // % of one core at the wire rate
    double mainBusy = 0;    // the main thread's part of it
    double idle = 0;        // % of one core with nothing to serve
    double serverBusy = -1; // the X server's share meanwhile (-1: no X server)
    double serverIdle = -1;
    long residentKiB = 0;
};

// Runs the window program with the statistics panel open, and the log panel open with
// logging on (or both closed), and measures it at the wire rate and idle. xserver: the pid
// of the X server it draws on, or 0 offscreen.
bool measureWindow(const QString& config, const QString& image, QProcessEnvironment env,
                   bool logging, double seconds, qint64 xserver, WindowFigures& out)
{
    env.insert("XDG_CONFIG_HOME", config);
    Peer window;
    writeSettings(config, window.pty.path, image, logging);
    if (!window.start(QStringLiteral(HALVEX_BIN), {}, env))
        return false;
    QThread::msleep(2000); // start-up, the window manager's framing and the slides are over
    const qint64 pid = window.process.processId();
    double before = cpuNanoseconds(pid);
    const double mainBefore = mainThreadNanoseconds(pid);
    double serverBefore = xserver ? cpuNanoseconds(xserver) : 0;
    if (!serveAtRate(window.pty.master, 43, seconds))
        return false;
    out.busy = (cpuNanoseconds(pid) - before) / (seconds * 1e9) * 100;
    out.mainBusy = (mainThreadNanoseconds(pid) - mainBefore) / (seconds * 1e9) * 100;
    if (xserver)
        out.serverBusy = (cpuNanoseconds(xserver) - serverBefore) / (seconds * 1e9) * 100;
    QThread::msleep(500);
    before = cpuNanoseconds(pid);
    serverBefore = xserver ? cpuNanoseconds(xserver) : 0;
    QThread::msleep(unsigned(seconds * 1000));
    out.idle = (cpuNanoseconds(pid) - before) / (seconds * 1e9) * 100;
    if (xserver)
        out.serverIdle = (cpuNanoseconds(xserver) - serverBefore) / (seconds * 1e9) * 100;
    out.residentKiB = statusKiB(pid, "VmRSS");
    return true;
}

void printWindowFigures(const char* setting, const WindowFigures& f)
{
    std::printf("  %s:\n", setting);
    std::printf(
        "    CPU at 43 sector reads/s: %.2f%% of one core (%.2f%% on the window's thread)\n",
        f.busy, f.mainBusy);
    std::printf("    CPU idle:                 %.3f%% of one core\n", f.idle);
    if (f.serverBusy >= 0)
        std::printf("    X server meanwhile:       %.2f%% at the wire rate, %.3f%% idle\n",
                    f.serverBusy, f.serverIdle);
    std::printf("    memory: %ld KiB resident\n", f.residentKiB);
}

// Both settings of the window program on one display: logging on with the log panel open,
// and logging off with it closed; the statistics panel is open in both.
bool measureWindowBoth(const char* where, const QString& dir, const QString& image,
                       const QProcessEnvironment& env, double seconds, qint64 xserver)
{
    WindowFigures on, off;
    if (!measureWindow(dir + "/on", image, env, true, seconds, xserver, on) ||
        !measureWindow(dir + "/off", image, env, false, seconds, xserver, off))
        return false;
    std::printf("window program %s, statistics panel open:\n", where);
    printWindowFigures("logging on, log panel open", on);
    printWindowFigures("logging off, log panel closed", off);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? atof(argv[1]) : 20;
    QTemporaryDir dir;
    const QString image = dir.path() + "/bench.dsk";
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(64 * 256, char(0x5A)));
    }

    const QProcessEnvironment env = offscreenEnvironment(dir.path() + "/data");
    if (!measureWindowBoth("offscreen", dir.path() + "/offscreen", image, env, seconds, 0))
        return 1;
    {
        // As users run it: on an X server with a window manager.
        halvex::test::Desktop desktop;
        if (desktop.ok()) {
            const QProcessEnvironment x11 = onDisplay(env, desktop.display());
            if (!measureWindowBoth("on Xvfb with openbox", dir.path() + "/x11", image, x11, seconds,
                                   desktop.serverProcessId()))
                return 1;
        } else {
            std::printf("window program on Xvfb with openbox: not measured (no Xvfb or openbox)\n");
        }
    }
    {
        Peer service;
        const QString ini = writeSettings(dir.path() + "/service", service.pty.path, image, true);
        if (!service.start(QStringLiteral(HALVEX_BIN),
                           {"--headless", "--config", ini, "--print-to", "/dev/null"}, env))
            return 1;
        QThread::msleep(500);
        const qint64 pid = service.process.processId();
        const long startRss = statusKiB(pid, "VmRSS");
        double before = cpuNanoseconds(pid);
        if (!serveAtRate(service.pty.master, 43, seconds))
            return 1;
        const double busy = (cpuNanoseconds(pid) - before) / (seconds * 1e9) * 100;
        if (!serveAtRate(service.pty.master, 1e9, 5)) // as fast as it answers
            return 1;
        std::printf("headless program, logging on (to the null device):\n");
        std::printf("  CPU at 43 sector reads/s: %.2f%% of one core\n", busy);
        std::printf(
            "  memory: %ld KiB resident at start, %ld KiB after 5 s flat out, peak %ld KiB\n",
            startRss, statusKiB(pid, "VmRSS"), statusKiB(pid, "VmHWM"));
    }
    {
        // The floor: the minimal C responder at the same rate, one process, one thread.
        Peer reference;
        const QString responder =
            QCoreApplication::applicationDirPath() + QStringLiteral("/responder");
        if (!reference.start(responder, {reference.pty.path, image}))
            return 1;
        QThread::msleep(200);
        const qint64 pid = reference.process.processId();
        const double before = cpuNanoseconds(pid);
        if (!serveAtRate(reference.pty.master, 43, seconds))
            return 1;
        std::printf("minimal C responder, for comparison:\n");
        std::printf("  CPU at 43 sector reads/s: %.2f%% of one core\n",
                    (cpuNanoseconds(pid) - before) / (seconds * 1e9) * 100);
    }
    return 0;
}
