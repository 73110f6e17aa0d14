// Sector-read round trips per second over loopback TCP: the real halvex program (offscreen,
// both panels open) serving its emulator link against a minimal C responder on a TCP
// socket, with logging off and on; then the same over a pty (bench_roundtrip) beside it.
#include "BenchSupport.h"
#include "TcpTesting.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

// A peer program listening on a loopback port until destroyed, and our connection to it.
struct TcpPeer {
    // Picked when the object is made, so the caller can put the number into the arguments or
    // settings before start runs.
    quint16 port = halvex::test::freeTcpPort();
    QProcess process;
    // Null until start makes its first attempt, so fd() may be used only after start has returned
    // true.
    std::unique_ptr<halvex::test::TcpClient> connection;
    bool start(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(env);
        process.start(program, args);
        if (!process.waitForStarted())
            return false;
        // A started process may not be listening yet, so a new client is tried up to 400 times, 25
        // ms apart: about ten seconds of pauses in all.
        for (int i = 0; i < 400; ++i) {
            connection = std::make_unique<halvex::test::TcpClient>(port);
            if (connection->connected())
                return true;
            QThread::msleep(25);
        }
        return false;
    }
    ~TcpPeer()
    {
        // Our end closes first, then the program gets five seconds to end by itself before it is
        // killed. The last wait lets it finish before the QProcess member is destroyed.
        connection.reset();
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
    int fd() const { return connection->fd(); }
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
    const QString image = bench::writeBenchImage(dir.path());

    std::printf("Loopback TCP: sector-read round trips per second, median of %d alternating "
                "rounds of %d\n",
                rounds, count);
    std::printf("%-8s %14s %10s %8s\n", "logging", "C responder/s", "halvex/s", "ratio");
    // Each pass starts its own pair of programs, and the destructors stop both before the next
    // pass begins.
    for (int logging : {0, 1}) {
        TcpPeer reference;
        if (!reference.start(here + QStringLiteral("/tcp_responder"),
                             {QString::number(reference.port), image}))
            return 1;
        TcpPeer served;
        // Each arg() call fills the lowest marker left, so the image path goes in last and a
        // percent sign in it can't be taken for a marker. Only LogFlag differs between the passes.
        const QProcessEnvironment env = bench::halvexEnvironment(
            dir.path() + QStringLiteral("/cfg%1").arg(logging),
            QStringLiteral("[Ports]\nTCP=127.0.0.1:%1\n[COM]\nPort=100\n[Logging]\nLogFlag=%2\n"
                           "StatsFlag=1\n[Disks]\nDisk0=%3\n")
                .arg(served.port)
                .arg(logging)
                .arg(image));
        if (!served.start(halvex, {}, env))
            return 1;
        QThread::msleep(300);                   // let the panels finish sliding open
        bench::roundTrips(reference.fd(), 200); // warm-up
        bench::roundTrips(served.fd(), 200);

        QList<double> referenceRates, servedRates;
        // Taking turns lets a slow spell of the machine fall on both programs rather than on one.
        for (int r = 0; r < rounds; ++r) {
            referenceRates << bench::roundTrips(reference.fd(), count);
            servedRates << bench::roundTrips(served.fd(), count);
        }
        const double a = bench::median(referenceRates), b = bench::median(servedRates);
        // The ratio is halvex over the C responder: 8000 against 10000 round trips a second prints
        // 0.80.
        std::printf("%-8s %14.0f %10.0f %8.2f\n", logging ? "on" : "off", a, b, b / a);
    }
    std::printf("\nThe serial link beside it (pty):\n");
    // The child writes to the same standard output, so text still buffered here could otherwise
    // come out after its lines.
    std::fflush(stdout);
    QProcess serial;
    serial.setProcessChannelMode(QProcess::ForwardedChannels);
    serial.start(here + QStringLiteral("/bench_roundtrip"),
                 {QString::number(count), QString::number(rounds)});
    // Waits without a time limit, as the run time grows with count and rounds; the child's exit
    // code becomes ours.
    serial.waitForFinished(-1);
    return serial.exitCode();
}
