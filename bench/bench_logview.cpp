// Appends log lines to the activity log view while it is shown and painted, at an empty
// log and at a log of a million lines, and prints the time per line, the ratio of the two
// and the memory per line (resident set growth and the view's own count of its bytes).
#include "app/ActivityLogView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontInfo>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace halvex;

namespace {

constexpr int kMeasured = 10000; // appends per measurement
constexpr int kBatch = 100;      // appends between two turns of the event loop
constexpr int kRuns = 5;
constexpr int kBigLog = 1000000;

// Counts paint events of the viewport, to show that painting happens and is coalesced.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Resident set size in bytes, from /proc/self/statm.
long long residentBytes()
{
    long long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Typical lines of a busy link: reads and writes of varied drives, sectors and sums.
std::vector<QString> makeLines(int n)
{
    static const char* const ops[] = {"OP_READ", "OP_WRITE", "OP_REREAD", "OP_READEX"};
    std::vector<QString> lines;
    lines.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        lines.push_back(QStringLiteral("2024-03-05 14:%1:%2 %3[%4] LSN[%5] Checksum[%6] Error[0]")
                            .arg((i / 60) % 60, 2, 10, QChar(u'0'))
                            .arg(i % 60, 2, 10, QChar(u'0'))
                            .arg(QLatin1String(ops[i % 4]))
                            .arg(i % 4)
                            .arg((i * 7) % 630)
                            .arg((i * 131) % 65536));
    }
    return lines;
}

// Appends `count` lines in batches of `batch`, letting the event loop scroll and paint
// after each batch; returns nanoseconds per line.
double appendPainted(ActivityLogView& view, const std::vector<QString>& lines, int count,
                     int batch = kBatch)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        view.appendLine(lines[std::size_t(i) % lines.size()]);
        if ((i + 1) % batch == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return double(timer.nsecsElapsed()) / count;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::vector<QString> lines = makeLines(kMeasured);
    std::size_t textBytes = 0;
    for (const QString& l : lines)
        textBytes += std::size_t(l.toUtf8().size());

    ActivityLogView view;
    view.resize(417, 233);
    view.show();
    QElapsedTimer exposing;
    exposing.start();
    while (!(view.windowHandle() && view.windowHandle()->isExposed()) && exposing.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!view.windowHandle()->isExposed()) {
        std::fprintf(stderr, "the log view was not exposed\n");
        return 1;
    }
    PaintCounter counter;
    view.viewport()->installEventFilter(&counter);

    std::printf("activity log view, %d x %d, %d columns, %d rows per page, font %s %dpx\n",
                view.width(), view.height(), view.columnCount(), view.pageRows(),
                qPrintable(QFontInfo(view.logFont()).family()), view.logFont().pixelSize());
    std::printf("typical line: %.1f bytes of text; %d appends per measurement, event loop "
                "every %d, median of %d runs\n",
                double(textBytes) / lines.size(), kMeasured, kBatch, kRuns);

    // At an empty log: each run starts from an empty log again. Painted after every batch,
    // and appended alone with one turn of the event loop at the end.
    std::vector<double> empty, emptyAlone;
    for (int run = 0; run < kRuns; ++run) {
        view.clear();
        QCoreApplication::processEvents();
        empty.push_back(appendPainted(view, lines, kMeasured));
        view.clear();
        QCoreApplication::processEvents();
        emptyAlone.push_back(appendPainted(view, lines, kMeasured, kMeasured));
    }
    view.clear();
    QCoreApplication::processEvents();

    const long long rssBefore = residentBytes();
    counter.paints = 0;
    QElapsedTimer fill;
    fill.start();
    appendPainted(view, lines, kBigLog);
    const double fillSeconds = fill.nsecsElapsed() / 1e9;
    const long long rssAfter = residentBytes();
    const std::size_t ownBytes = view.allocatedBytes();
    const int fillPaints = counter.paints;

    std::vector<double> big, bigAlone;
    for (int run = 0; run < kRuns; ++run) {
        big.push_back(appendPainted(view, lines, kMeasured));
        bigAlone.push_back(appendPainted(view, lines, kMeasured, kMeasured));
    }

    const double atEmpty = median(empty);
    const double atBig = median(big);
    std::printf("append, painted every %d lines:\n", kBatch);
    std::printf("  at 0 lines:           %8.0f ns per line\n", atEmpty);
    std::printf("  at 1,000,000 lines:   %8.0f ns per line (%.2fx the empty log; target at "
                "most 1.5x)\n",
                atBig, atBig / atEmpty);
    std::printf("append alone, one turn of the event loop per %d lines:\n", kMeasured);
    std::printf("  at 0 lines:           %8.0f ns per line\n", median(emptyAlone));
    std::printf("  at 1,000,000 lines:   %8.0f ns per line (%.2fx)\n", median(bigAlone),
                median(bigAlone) / median(emptyAlone));
    std::printf("filling 1,000,000 lines: %.2f s; %d paints in %d turns of the event loop\n",
                fillSeconds, fillPaints, kBigLog / kBatch);
    std::printf("memory per line, RSS growth from /proc/self/statm: %6.1f bytes (target at "
                "most 300)\n",
                double(rssAfter - rssBefore) / kBigLog);
    std::printf("memory per line, the view's own count:             %6.1f bytes\n",
                double(ownBytes) / kBigLog);

    // One step of the statistics panel's slide at a million lines: the view grows by 20
    // pixels, rewraps and repaints. First with lines that fit, then with the log so narrow
    // that every line wraps.
    auto timeResize = [&](int width) {
        QElapsedTimer t;
        t.start();
        view.resize(width, view.height());
        QCoreApplication::processEvents();
        return t.nsecsElapsed() / 1e6;
    };
    const double wide = timeResize(view.width() + 20);
    timeResize(417);
    const double narrowFirst = timeResize(300);
    const double narrowStep = timeResize(320);
    std::printf("rewrap at %d lines: 20-pixel step %.2f ms; to %d columns (every line wraps) "
                "%.2f ms, next step %.2f ms\n",
                view.lineCount(), wide, view.columnCount(), narrowFirst, narrowStep);

    QElapsedTimer copy;
    copy.start();
    view.copyAllToClipboard();
    std::printf("Copy Log of %d lines: %.0f ms\n", view.lineCount(), copy.nsecsElapsed() / 1e6);
    return 0;
}
