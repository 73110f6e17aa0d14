// Round trips per second to the CoCo over a pty while one HTTP client polls /status 50
// times a second and another follows /events, against the same program with the control
// API off, in one run (rounds alternate; medians compared). Target: a ratio of 0.95 or more.
// Usage: bench_control [round trips per measurement]
#include "BenchSupport.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace bench;

namespace {

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One measurement: the headless program on a fresh pty, with or without the API's load.
double measure(bool apiOn, int count, long* polls, long* eventBytes)
{
    PtyPair pty;
    QTemporaryDir dir;
    const QString image = writeBenchImage(dir.path());
    const int port = freePort();
    const QString ini =
        QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Disks]\nDisk0=%2\n"
                "[Control]\nListen=%3\n")
            .arg(pty.path, image, apiOn ? QString("127.0.0.1:%1").arg(port) : QString("off"));
    QProcess halvex;
    QProcessEnvironment env = halvexEnvironment(dir.path(), ini);
    env.insert("XDG_DATA_HOME", dir.path() + "/data");
    halvex.setProcessEnvironment(env);
    halvex.setStandardOutputFile(QProcess::nullDevice());
    halvex.start(HALVEX_BIN, {"--headless", "--print-to", "/dev/null"});
    if (!waitUntilHeld(halvex, pty.path))
        return -1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    if (apiOn) {
        QFile keyFile;
        QByteArray key;
        for (int i = 0; i < 100 && key.isEmpty(); ++i) {
            QFile f(dir.path() + "/halvex/control-key");
            if (f.open(QIODevice::ReadOnly))
                key = f.readAll().trimmed();
            QThread::msleep(20);
        }
        clients.emplace_back([&, key] {
            httplib::Client c("127.0.0.1", port);
            c.set_bearer_token_auth(key.toStdString());
            while (!stop) {
                if (auto r = c.Get("/api/v1/status"); r && r->status == 200)
                    ++*polls;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        clients.emplace_back([&, key] {
            httplib::Client c("127.0.0.1", port);
            c.set_bearer_token_auth(key.toStdString());
            c.set_read_timeout(2, 0);
            while (!stop)
                c.Get("/api/v1/events", [&](const char*, size_t n) {
                    *eventBytes += long(n);
                    return !stop;
                });
        });
        QThread::msleep(300);
    }
    roundTrips(pty.master, 200); // warm up
    const double rate = roundTrips(pty.master, count);
    stop = true;
    for (std::thread& t : clients)
        t.join();
    halvex.terminate();
    halvex.waitForFinished(15000);
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    QList<double> off, on;
    long polls = 0, eventBytes = 0;
    for (int round = 0; round < 5; ++round) {
        off << measure(false, count, &polls, &eventBytes);
        on << measure(true, count, &polls, &eventBytes);
    }
    const double ratio = median(on) / median(off);
    std::printf("round trips/s, API off: %.0f (median of %lld)\n", median(off),
                (long long)off.size());
    std::printf("round trips/s, API on, /status polled 50/s and /events followed: %.0f (%ld polls, "
                "%ld event bytes)\n",
                median(on), polls, eventBytes);
    std::printf("ratio on/off: %.3f (target >= 0.95)\n", ratio);
    return 0;
}
