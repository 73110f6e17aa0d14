// The printer window: a flush of 1 MB as one line and as 80-byte lines. Figures: how long
// Flush() holds the caller (the serial link answers the next request only after it
// returns), the longest single step of the event loop while the window catches up, and
// the time until every line is shown. For comparison, the former way (the whole text put
// into the window at once) for one line of 64 KB.
#include "printer/gui/VirtualPrinterForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>

#include <cstdio>

using namespace halvex;

namespace {

void measure(const char* name, const QByteArray& bytes)
{
    TVirtualPrinterForm form;
    PrintBuffer buffer(&form);
    // The window is on the screen already (the first flush of a run shows it once).
    buffer.Flush();
    QCoreApplication::processEvents();
    buffer.SetBuffer(bytes);
    QElapsedTimer clock;
    clock.start();
    buffer.Flush();
    const double flushMs = clock.nsecsElapsed() / 1e6;

    // A probe that runs whenever the event loop gets a turn: the longest gap between two
    // turns is the longest time a request would wait.
    QElapsedTimer gap;
    gap.start();
    double longestMs = 0;
    int steps = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestMs = std::max(longestMs, gap.nsecsElapsed() / 1e6);
        gap.restart();
        ++steps;
    });
    probe.start();
    while (form.catchingUp())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    probe.stop();
    const double allMs = clock.nsecsElapsed() / 1e6;
    std::printf("%-28s Flush() returns after %7.1f ms; longest event-loop step while catching "
                "up %6.1f ms; every line shown after %8.1f ms (%d probe turns, %lld lines)\n",
                name, flushMs, longestMs, allMs, steps, qlonglong(form.lines().size()));
}

void former(const char* name, qsizetype length)
{
    QPlainTextEdit edit;
    edit.resize(705, 481);
    edit.setFont(QFont(QStringLiteral("Courier New"), 10));
    edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    edit.show();
    QElapsedTimer clock;
    clock.start();
    QTextCursor cursor(edit.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString(length, QLatin1Char('x')) + QLatin1Char('\n'));
    std::printf("%-28s the whole text at once holds the caller %8.1f ms\n", name,
                clock.nsecsElapsed() / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const qsizetype mb = 1 << 20;
    measure("1 MB as one line", QByteArray(mb, 'x') + "\r");
    measure("1 MB as 80-byte lines", (QByteArray(79, 'y') + "\r").repeated(mb / 80));
    measure("1 MB of words, one line", QByteArray("word ").repeated(mb / 5) + "\r");
    former("former way, 16 KB one line", 16 << 10);
    former("former way, 64 KB one line", 64 << 10);
    return 0;
}
