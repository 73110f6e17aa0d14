// What the program costs while it serves a CoCo 3 at its wire rate: CPU at about 43
// sector reads a second with both panels open and logging on, CPU while idle, and the
// memory of the headless program. Usage: bench_service [seconds per phase]
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace bench;

namespace {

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

// Sends reads at the given rate for the given time; false if a reply does not come.
bool serveAtRate(int master, double perSecond, double seconds)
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

QString writeSettings(const QString& dir, const QString& device, const QString& image)
{
    QDir().mkpath(dir);
    QFile ini(dir + "/halvex.ini");
    ini.open(QIODevice::WriteOnly | QIODevice::Truncate);
    ini.write(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=1\nStatsFlag=1\n"
                      "[Disks]\nDisk0=%2\n")
                  .arg(device, image)
                  .toUtf8());
    return ini.fileName();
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

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir.path() + "/window");
    env.insert("XDG_DATA_HOME", dir.path() + "/data");
    {
        Peer window;
        writeSettings(dir.path() + "/window", window.pty.path, image);
        if (!window.start(QStringLiteral(HALVEX_BIN), {}, env))
            return 1;
        QThread::msleep(1000); // start-up and the panels' slides are over
        const qint64 pid = window.process.processId();
        double before = cpuNanoseconds(pid);
        if (!serveAtRate(window.pty.master, 43, seconds))
            return 1;
        const double busy = (cpuNanoseconds(pid) - before) / (seconds * 1e9) * 100;
        QThread::msleep(500);
        before = cpuNanoseconds(pid);
        QThread::msleep(unsigned(seconds * 1000));
        const double idle = (cpuNanoseconds(pid) - before) / (seconds * 1e9) * 100;
        std::printf("window program, both panels open, logging on:\n");
        std::printf("  CPU at 43 sector reads/s: %.2f%% of one core\n", busy);
        std::printf("  CPU idle:                 %.3f%% of one core\n", idle);
        std::printf("  memory: %ld KiB resident\n", statusKiB(pid, "VmRSS"));
    }
    {
        Peer service;
        const QString ini = writeSettings(dir.path() + "/service", service.pty.path, image);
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
        std::printf("headless program, logging on (to a pipe):\n");
        std::printf("  CPU at 43 sector reads/s: %.2f%% of one core\n", busy);
        std::printf("  memory: %ld KiB resident at start, %ld KiB after 5 s flat out, peak %ld KiB\n",
                    startRss, statusKiB(pid, "VmRSS"), statusKiB(pid, "VmHWM"));
    }
    return 0;
}
