// Reply latency while the window's thread is blocked: a client on a pty sends one sector
// read at a time for 4 s while the main window (offscreen, both panels open, logging on)
// runs its event loop for 1 s, is blocked for 2 s, and runs again. Prints the latency
// percentiles of the blocked and the unblocked stretches.
#include "BenchSupport.h"

#include "app/HXServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace bench;

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    PtyPair pty;
    const QString image = dir.path() + "/bench.dsk";
    {
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(64 * 256, char(0x5A)));
        QFile ini(dir.path() + "/halvex.ini");
        ini.open(QIODevice::WriteOnly);
        ini.write(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=1\nStatsFlag=1\n"
                          "[Disks]\nDisk0=%2\n")
                      .arg(pty.path, image)
                      .toUtf8());
    }
    halvex::THXForm form(halvex::BytePath::fromUserText(dir.path() + "/halvex.ini"));
    form.show();

    std::atomic<int> phase{0}; // 0 before, 1 blocked, 2 after
    std::atomic<bool> stop{false};
    std::vector<double> latency[3];
    bool failed = false;
    std::thread client([&] {
        char request[5] = {0x52, 0, 0, 0, 0};
        char reply[259];
        QElapsedTimer t;
        for (int i = 0; !stop.load(); ++i) {
            request[4] = char(i % 64);
            const int at = phase.load();
            t.start();
            if (::write(pty.master, request, 5) != 5 ||
                !readExactly(pty.master, reply, 259, 5000)) {
                failed = true;
                return;
            }
            latency[at].push_back(double(t.nsecsElapsed()) / 1000);
            if (at != phase.load())
                latency[at].pop_back(); // straddles the change of phase
        }
    });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    phase = 1;
    QThread::msleep(2000); // the window's thread does nothing at all
    phase = 2;
    clock.restart();
    while (clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    stop = true;
    client.join();
    if (failed) {
        std::printf("a reply did not come\n");
        return 1;
    }
    std::printf("%-10s %8s %10s %10s %10s\n", "window", "replies", "p50 us", "p99 us", "max us");
    const char* names[3] = {"running", "blocked", "running"};
    for (int p = 0; p < 3; ++p)
        std::printf("%-10s %8zu %10.0f %10.0f %10.0f\n", names[p], latency[p].size(),
                    percentile(latency[p], 0.5), percentile(latency[p], 0.99),
                    percentile(latency[p], 1.0));
    std::vector<double> running = latency[0];
    running.insert(running.end(), latency[2].begin(), latency[2].end());
    std::printf("p99 blocked / running: %.2f\n",
                percentile(latency[1], 0.99) / percentile(running, 0.99));
    return 0;
}
