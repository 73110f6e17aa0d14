// Sector-read round trips per second over a pseudo-terminal: the real halvex program
// (offscreen, both panels open) against a minimal C responder on the same kind of line,
// with logging off and on. Prints both rates and their ratio.
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace bench;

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
    const QString image = writeBenchImage(dir.path());

    std::printf("Sector-read round trips per second, median of %d alternating rounds of %d\n",
                rounds, count);
    std::printf("%-8s %14s %14s %10s %8s %10s %10s %10s\n", "logging", "C responder/s",
                "Qt responder/s", "halvex/s", "ratio", "headless/s", "ratio", "Qt ratio");
    for (int logging : {0, 1}) {
        Peer reference;
        if (!reference.start(responder, {reference.pty.path, image}))
            return 1;
        Peer qtFloor;
        if (!qtFloor.start(qtResponder, {qtFloor.pty.path, image}))
            return 1;
        Peer served;
        const QString config = dir.path() + QStringLiteral("/cfg%1").arg(logging);
        const QProcessEnvironment env = halvexEnvironment(
            config, QStringLiteral("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=%2\n"
                                   "StatsFlag=1\n[Disks]\nDisk0=%3\n")
                        .arg(served.pty.path)
                        .arg(logging)
                        .arg(image));
        if (!served.start(halvex, {}, env))
            return 1;
        // The same settings in a second file, served by the headless program.
        Peer service;
        const QString serviceIni = config + QStringLiteral("/service.ini");
        QFile::copy(config + QStringLiteral("/halvex.ini"), serviceIni);
        {
            QFile f(serviceIni);
            f.open(QIODevice::ReadWrite);
            QByteArray text = f.readAll();
            text.replace(served.pty.path.toUtf8(), service.pty.path.toUtf8());
            // Its own copy of the image: each program locks the images it serves.
            QFile::copy(image, image + QStringLiteral(".service%1").arg(logging));
            text.replace(image.toUtf8(),
                         (image + QStringLiteral(".service%1").arg(logging)).toUtf8());
            f.resize(0);
            f.write(text);
        }
        if (!service.start(halvex,
                           {QStringLiteral("--headless"), QStringLiteral("--config"), serviceIni,
                            QStringLiteral("--print-to"), QStringLiteral("/dev/null")},
                           env))
            return 1;
        QThread::msleep(300);                  // let the log panel finish sliding open
        roundTrips(reference.pty.master, 200); // warm-up
        roundTrips(qtFloor.pty.master, 200);
        roundTrips(served.pty.master, 200);
        roundTrips(service.pty.master, 200);

        QList<double> referenceRates, qtRates, servedRates, serviceRates;
        QList<qint64> referenceTrips, servedTrips, serviceTrips;
        for (int r = 0; r < rounds; ++r) {
            referenceRates << roundTrips(reference.pty.master, count, &referenceTrips);
            qtRates << roundTrips(qtFloor.pty.master, count);
            servedRates << roundTrips(served.pty.master, count, &servedTrips);
            serviceRates << roundTrips(service.pty.master, count, &serviceTrips);
        }
        const double a = median(referenceRates), q = median(qtRates), b = median(servedRates),
                     h = median(serviceRates);
        std::printf("%-8s %14.0f %14.0f %10.0f %8.2f %10.0f %10.2f %10.2f\n",
                    logging ? "on" : "off", a, q, b, b / a, h, h / a, q / a);
        // A single trip's time shows whether the rates differ in every trip or in a few
        // slow ones (a preempted peer, a busy core).
        for (const auto& [name, trips] :
             {std::pair{"C responder", &referenceTrips}, std::pair{"halvex", &servedTrips},
              std::pair{"headless", &serviceTrips}})
            std::printf("    %-12s trip median %6.1f us, p90 %6.1f us, p99 %7.1f us\n", name,
                        percentile(*trips, 0.5) / 1e3, percentile(*trips, 0.9) / 1e3,
                        percentile(*trips, 0.99) / 1e3);
    }
    return 0;
}
