// What the window costs next to the CoCo: the window program with both panels open and
// logging on, served at a CoCo 3's wire rate (about 43 sector reads a second) for a
// while, then left idle as long; beside it, in the same run and at the same rate, the
// headless program and the minimal C responder. The window runs offscreen and, when Xvfb
// and openbox are there, on an X server with a window manager, whose own CPU is shown.
// The window also runs with both panels closed and logging off, offscreen.
// The control API is off in all of them: its cost is the same with or without a window.
// Each program is measured in several rounds, taking turns; the least and the median show.
// Usage: bench_window [seconds per phase] [rounds]
#include "BenchSupport.h"
#include "Desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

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

// Starts the window program with the given settings and measures it (idle too when asked).
bool measureWindow(const QString& config, const QString& image, QProcessEnvironment env,
                   double seconds, qint64 xserver, bool panels, bool idleToo, Figures& f)
{
    env.insert("XDG_CONFIG_HOME", config);
    Peer window;
    writeSettings(config, window.pty.path, image, panels);
    if (!window.start(QStringLiteral(HALVEX_BIN), {}, env))
        return false;
    QThread::msleep(2500); // start-up, the window manager's framing and the slides are over
    return measure(window, seconds, xserver, f, idleToo);
}

// One program to measure, started afresh in every round.
struct Phase {
    using Run = std::function<bool(bool idleToo, Figures&)>;
    Phase(const QString& t, Run r, bool idle = false) : title(t), run(std::move(r)), hasIdle(idle)
    {
    }
    QString title;
    Run run;
    bool hasIdle;
    QList<Figures> rounds;
};

double least(const QList<Figures>& rounds, double Figures::*field)
{
    double low = rounds.first().*field;
    for (const Figures& f : rounds)
        low = std::min(low, f.*field);
    return low;
}

double median(const QList<Figures>& rounds, double Figures::*field)
{
    QList<double> values;
    for (const Figures& f : rounds)
        values << f.*field;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "0.42% (median 0.47%)": other programs on the machine only ever add CPU time, so the
// least of the rounds is the best estimate of what the program itself takes.
QString shares(const QList<Figures>& rounds, double Figures::*field)
{
    return QString("%1% (median %2%)")
        .arg(least(rounds, field), 0, 'f', 2)
        .arg(median(rounds, field), 0, 'f', 2);
}

void report(const Phase& phase, double seconds)
{
    const QList<Figures>& r = phase.rounds;
    std::printf("%s:\n", qPrintable(phase.title));
    std::printf("  CPU at 43 sector reads/s: %s of one core",
                qPrintable(shares(r, &Figures::busy)));
    if (phase.hasIdle)
        std::printf(", %s on the window's thread", qPrintable(shares(r, &Figures::mainBusy)));
    std::printf("\n");
    if (r.first().serverBusy >= 0)
        std::printf("  X server meanwhile:       %s of one core\n",
                    qPrintable(shares(r, &Figures::serverBusy)));
    if (phase.hasIdle) {
        const Figures& f = r.first();
        std::printf("  CPU idle:                 %.3f%% of one core, window's thread woken %ld "
                    "times in %.0f s\n",
                    f.idle, f.idleWakeUps, seconds);
        if (f.serverIdle >= 0)
            std::printf("  X server meanwhile:       %.3f%% of one core\n", f.serverIdle);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? atof(argv[1]) : 20;
    const int roundCount = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    QTemporaryDir dir;
    const QString image = writeBenchImage(dir.path());
    const QProcessEnvironment env = offscreenEnvironment(dir.path() + "/data");
    halvex::test::Desktop desktop;

    QList<Phase> phases;
    phases.append({"window program offscreen, both panels open, logging on",
                   [&](bool idleToo, Figures& f) {
                       return measureWindow(dir.path() + "/offscreen", image, env, seconds, 0, true,
                                            idleToo, f);
                   },
                   true});
    phases.append({"window program offscreen, both panels closed, logging off",
                   [&](bool idleToo, Figures& f) {
                       return measureWindow(dir.path() + "/closed", image, env, seconds, 0, false,
                                            idleToo, f);
                   },
                   true});
    if (desktop.ok())
        phases.append({"window program on Xvfb with openbox, both panels open, logging on",
                       [&](bool idleToo, Figures& f) {
                           return measureWindow(dir.path() + "/x11", image,
                                                onDisplay(env, desktop.display()), seconds,
                                                desktop.serverProcessId(), true, idleToo, f);
                       },
                       true});
    else
        std::printf("window program on Xvfb with openbox: not measured (%s)\n",
                    qPrintable(desktop.problem()));
    phases.append(
        {"headless program, logging on (to the null device)", [&](bool, Figures& f) {
             Peer service;
             const QString ini = writeSettings(dir.path() + "/service", service.pty.path, image);
             if (!service.start(QStringLiteral(HALVEX_BIN),
                                {"--headless", "--config", ini, "--print-to", "/dev/null"}, env))
                 return false;
             QThread::msleep(500);
             return measure(service, seconds, 0, f, false);
         }});
    phases.append({"minimal C responder", [&](bool, Figures& f) {
                       Peer reference;
                       if (!reference.start(QCoreApplication::applicationDirPath() +
                                                QStringLiteral("/responder"),
                                            {reference.pty.path, image}))
                           return false;
                       QThread::msleep(200);
                       return measure(reference, seconds, 0, f, false);
                   }});

    // The programs take turns, round after round, so that a busy moment of the machine
    // falls on one round of each rather than on all rounds of one.
    for (int round = 0; round < roundCount; ++round) {
        for (Phase& phase : phases) {
            Figures f;
            if (!phase.run(round == 0 && phase.hasIdle, f)) {
                std::printf("%s: no answer\n", qPrintable(phase.title));
                return 1;
            }
            phase.rounds << f;
        }
    }
    std::printf("%d rounds of %.0f s each; the least, and the median:\n", roundCount, seconds);
    for (const Phase& phase : phases)
        report(phase, seconds);
    return 0;
}
