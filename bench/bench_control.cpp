// Round trips per second to the CoCo over a pty while one HTTP client polls /status 50
// times a second and another follows /events, against the same program with the control
// API off, in one run (rounds alternate; medians compared). Target: a ratio of 0.95 or more.
// Then the owner's /status latency with no other client and with 200 idle connections
// open (target: under 100 ms).
// Usage: bench_control [round trips per measurement]
#include "BenchSupport.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QElapsedTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace bench;

namespace {

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Starts the headless program with a settings file of its own in dir.
void startHalvex(QProcess& halvex, const QTemporaryDir& dir, const QString& ini)
{
    QProcessEnvironment env = halvexEnvironment(dir.path(), ini);
    env.insert("XDG_DATA_HOME", dir.path() + "/data");
    halvex.setProcessEnvironment(env);
    halvex.setStandardOutputFile(QProcess::nullDevice());
    halvex.start(HALVEX_BIN, {"--headless", "--print-to", "/dev/null"});
}

// The access key the program made in dir, once it is there.
QByteArray waitForKey(const QTemporaryDir& dir)
{
    QByteArray key;
    for (int i = 0; i < 250 && key.isEmpty(); ++i) {
        QFile f(dir.path() + "/halvex/control-key");
        if (f.open(QIODevice::ReadOnly))
            key = f.readAll().trimmed();
        QThread::msleep(20);
    }
    return key;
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
    startHalvex(halvex, dir, ini);
    if (!waitUntilHeld(halvex, pty.path))
        return -1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    if (apiOn) {
        const QByteArray key = waitForKey(dir);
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

// The owner's /status round trip (ms, each on a new connection), beside idle connections
// that have sent nothing: median and worst of 50.
std::pair<double, double> ownerLatency(int idle)
{
    QTemporaryDir dir;
    const int port = freePort();
    const QString ini = QString("[Control]\nListen=127.0.0.1:%1\n").arg(port);
    QProcess halvex;
    startHalvex(halvex, dir, ini);
    const QByteArray key = waitForKey(dir);
    QThread::msleep(300);
    std::vector<int> held;
    for (int i = 0; i < idle; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            held.push_back(fd);
        else
            ::close(fd);
    }
    QList<double> times;
    for (int i = 0; i < 50; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_bearer_token_auth(key.toStdString());
        QElapsedTimer t;
        t.start();
        if (auto r = c.Get("/api/v1/status"); r && r->status == 200)
            times << double(t.nsecsElapsed()) / 1e6;
        QThread::msleep(40);
    }
    for (int fd : held)
        ::close(fd);
    halvex.terminate();
    halvex.waitForFinished(15000);
    if (times.isEmpty())
        return {-1, -1};
    return {median(times), *std::max_element(times.begin(), times.end())};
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
    for (const int idle : {0, 200}) {
        const auto [typical, worst] = ownerLatency(idle);
        std::printf("owner's /status with %d idle connections open: median %.2f ms, worst %.2f ms "
                    "(target < 100 ms)\n",
                    idle, typical, worst);
    }
    return 0;
}
