#include "app/ActivityLogView.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <algorithm>

using namespace halvex;

namespace {

// A typical log line, numbered so that every line differs.
QString logLine(int n)
{
    return QStringLiteral("2024-03-05 14:07:09 OP_READ[0] LSN[%1] Checksum[306] Error[0]").arg(n);
}

// The log at the size the main window gives it, shown offscreen.
struct ShownLog {
    ShownLog(int lines = 0)
    {
        view.setRefreshInterval(0);
        view.resize(417, 233);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            qWarning("log view not exposed");
        for (int i = 0; i < lines; ++i)
            view.appendLine(logLine(i));
        settle();
    }
    // The scroll bar and the screen follow appends at the next turn of the event loop.
    void settle() { QCoreApplication::processEvents(); }
    QScrollBar* bar() { return view.verticalScrollBar(); }
    // The middle of screen row r of the viewport.
    QPoint rowPoint(int r, int x = 20) const
    {
        return {x, 1 + r * view.rowHeight() + view.rowHeight() / 2};
    }
    ActivityLogView view;
};

// What a screen reader is told about the log's text: each insert and removal applied to
// a copy of the text, which must come out as the log's own text.
struct HeardText {
    explicit HeardText(ActivityLogView& view)
    {
        QObject::connect(&view, &ActivityLogView::textAppended,
                         [this](qint64 position, const QString& inserted) {
                             text.insert(position, inserted);
                             ++inserts;
                         });
        QObject::connect(&view, &ActivityLogView::textCleared, [this](const QString& removed) {
            QCOMPARE(removed, text);
            text.clear();
        });
    }
    QString text;
    int inserts = 0;
};

} // namespace

// The log as the server and the operator use it: lines appended, read back, cleared,
// selected with the mouse, copied; wrapped to the view's width and kept scrolled.
class TestActivityLogView : public QObject {
    Q_OBJECT
private slots:
    void init() { QGuiApplication::clipboard()->setText(QStringLiteral("untouched")); }

    // Each step appends its text, or empties the log when it is "<clear>".
    void appendAndRead_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("lines");
        using S = QStringList;
        QTest::newRow("nothing") << S{} << S{};
        QTest::newRow("one line") << S{logLine(1)} << S{logLine(1)};
        QTest::newRow("lines in order") << S{"a", "b", "c"} << S{"a", "b", "c"};
        QTest::newRow("empty lines stay lines") << S{"", "x", ""} << S{"", "x", ""};
        QTest::newRow("clear empties") << S{"a", "b", "<clear>"} << S{};
        QTest::newRow("lines after clear") << S{"a", "<clear>", "b"} << S{"b"};
        QTest::newRow("line breaks split the text")
            << S{"a\nb", "c\r\nd", "e\rf"} << S{"a", "b", "c", "d", "e", "f"};
        QTest::newRow("latin-1 and accents") << S{"Größe 5 €", "café"} << S{"Größe 5 €", "café"};
        QTest::newRow("wide, combining and astral")
            << S{"ディスク 読み込み", "e\u0301", QString::fromUtf8("\xF0\x9F\x92\xBE disk")}
            << S{"ディスク 読み込み", "e\u0301", QString::fromUtf8("\xF0\x9F\x92\xBE disk")};
        QTest::newRow("control characters kept") << S{"a\tb\x01"} << S{"a\tb\x01"};
        QTest::newRow("line longer than a chunk")
            << S{"x", QString(300000, u'y'), "z"} << S{"x", QString(300000, u'y'), "z"};
    }
    void appendAndRead()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, lines);
        ActivityLogView view;
        for (const QString& step : steps) {
            if (step == "<clear>")
                view.clear();
            else
                view.appendLine(step);
        }
        QCOMPARE(view.lineCount(), lines.size());
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(view.line(i), lines[i]);
        QCOMPARE(view.line(-1), QString());
        QCOMPARE(view.line(lines.size()), QString());
        QCOMPARE(view.toPlainText(), lines.join('\n'));
    }

    void copyLogCopiesEverythingAndDeselects_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("selectFirst");
        using S = QStringList;
        QTest::newRow("no selection") << S{logLine(1), logLine(2)} << false;
        QTest::newRow("after select all") << S{logLine(1), logLine(2), logLine(3)} << true;
        QTest::newRow("non-ascii") << S{"Größe", "ディスク"} << true;
        QTest::newRow("empty log") << S{} << false;
        QTest::newRow("one empty line") << S{""} << false;
    }
    void copyLogCopiesEverythingAndDeselects()
    {
        QFETCH(QStringList, lines);
        QFETCH(bool, selectFirst);
        ActivityLogView view;
        for (const QString& l : lines)
            view.appendLine(l);
        if (selectFirst) {
            view.selectAll();
            QVERIFY(view.hasSelection());
        }
        view.copyAllToClipboard();
        // A text file: every line ends with a line end, the last one too.
        const QString expected = lines.isEmpty() ? QString() : lines.join('\n') + '\n';
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QVERIFY(!view.hasSelection());
        QCOMPARE(view.lineCount(), lines.size());
    }

    // The operator drags over rows and presses Ctrl+C. Rows are screen rows of a log
    // of ten one-row lines, so row r shows line r.
    void mouseSelectionCopy_data()
    {
        QTest::addColumn<int>("pressRow");
        QTest::addColumn<int>("releaseRow");
        QTest::addColumn<int>("shiftClickRow"); // -1: none
        QTest::addColumn<int>("first");         // -1: nothing selected
        QTest::addColumn<int>("last");
        QTest::newRow("drag down") << 2 << 5 << -1 << 2 << 5;
        QTest::newRow("drag up") << 6 << 3 << -1 << 3 << 6;
        QTest::newRow("drag within one line") << 4 << 4 << -1 << 4 << 4;
        QTest::newRow("drag below the text ends at the last line") << 7 << 15 << -1 << 7 << 9;
        QTest::newRow("click alone selects nothing") << 4 << -1 << -1 << -1 << -1;
        QTest::newRow("shift click extends") << 2 << 3 << 8 << 2 << 8;
    }
    void mouseSelectionCopy()
    {
        QFETCH(int, pressRow);
        QFETCH(int, releaseRow);
        QFETCH(int, shiftClickRow);
        QFETCH(int, first);
        QFETCH(int, last);
        ShownLog log(10);
        QWidget* vp = log.view.viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, log.rowPoint(pressRow));
        if (releaseRow >= 0) {
            // Sideways first, so that a drag within one row still counts as a drag.
            QTest::mouseMove(vp, log.rowPoint(pressRow, 60));
            QTest::mouseMove(vp, log.rowPoint(releaseRow, 60));
            QTest::mouseRelease(vp, Qt::LeftButton, {}, log.rowPoint(releaseRow, 60));
        } else {
            QTest::mouseRelease(vp, Qt::LeftButton, {}, log.rowPoint(pressRow));
        }
        if (shiftClickRow >= 0)
            QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, log.rowPoint(shiftClickRow));

        QCOMPARE(log.view.hasSelection(), first >= 0);
        QTest::keyClick(&log.view, Qt::Key_C, Qt::ControlModifier);
        QStringList expected;
        for (int i = first; first >= 0 && i <= last; ++i)
            expected << logLine(i);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 first >= 0 ? expected.join('\n') : QStringLiteral("untouched"));
        QCOMPARE(log.view.lineCount(), 10);
    }

    void selectedRowsAreHighlighted()
    {
        ShownLog log(6);
        QWidget* vp = log.view.viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, log.rowPoint(1, 200));
        QTest::mouseMove(vp, log.rowPoint(2, 200));
        QTest::mouseRelease(vp, Qt::LeftButton, {}, log.rowPoint(2, 200));
        const QImage shot = vp->grab().toImage();
        const QColor highlight = log.view.palette().color(QPalette::Highlight);
        // Far right of each row, past the text: only the selected rows are highlighted.
        const int x = vp->width() - 2;
        for (int row = 0; row < 6; ++row) {
            const bool selected = row == 1 || row == 2;
            QCOMPARE(shot.pixelColor(x, log.rowPoint(row).y()) == highlight, selected);
        }
        log.view.copyAllToClipboard();
        const QImage after = vp->grab().toImage();
        QVERIFY(after.pixelColor(x, log.rowPoint(1).y()) != highlight);
    }

    // A line of `cells` character cells, among a page and more of short lines, takes
    // ceil(cells / columns) rows, and the scroll range grows by exactly that.
    void longLinesWrap_data()
    {
        QTest::addColumn<QString>("unit"); // repeated to make the line
        QTest::addColumn<int>("unitCells");
        QTest::addColumn<int>("columnsMultiple"); // the line is about this many rows wide
        QTest::addColumn<int>("extraUnits");
        QTest::addColumn<int>("rows");
        QTest::newRow("empty") << "" << 1 << 0 << 0 << 1;
        QTest::newRow("exactly one row") << "x" << 1 << 1 << 0 << 1;
        QTest::newRow("one cell more") << "x" << 1 << 1 << 1 << 2;
        QTest::newRow("exactly two rows") << "x" << 1 << 2 << 0 << 2;
        QTest::newRow("two rows and a cell") << "x" << 1 << 2 << 1 << 3;
        QTest::newRow("ten rows") << "x" << 1 << 10 << 0 << 10;
        QTest::newRow("accented, one row") << "é" << 1 << 1 << 0 << 1;
        QTest::newRow("accented, wraps") << "é" << 1 << 1 << 1 << 2;
    }
    void longLinesWrap()
    {
        QFETCH(QString, unit);
        QFETCH(int, unitCells);
        QFETCH(int, columnsMultiple);
        QFETCH(int, extraUnits);
        QFETCH(int, rows);
        ShownLog log(50);
        const int columns = log.view.columnCount();
        QVERIFY(columns > 20);
        const int before = log.bar()->maximum();
        QCOMPARE(before, 50 - log.view.pageRows());
        const QString longLine =
            unit.repeated(columns * columnsMultiple / std::max(unitCells, 1) + extraUnits);
        log.view.appendLine(unit.isEmpty() ? QString() : longLine);
        QCOMPARE(log.bar()->maximum(), before);
        log.settle();
        QCOMPARE(log.view.rowCount(), 50 + rows);
        QCOMPARE(log.bar()->maximum(), before + rows);
        QCOMPARE(log.bar()->value(), log.bar()->maximum());
    }

    // Wide characters take two cells and never straddle a row's end: with an odd column
    // count each row holds columns / 2 of them and leaves one cell free.
    void wideCharactersWrap()
    {
        ShownLog log;
        while (log.view.columnCount() % 2 == 0)
            log.view.resize(log.view.width() + 1, log.view.height());
        const int perRow = log.view.columnCount() / 2;
        log.view.appendLine(QString(perRow * 3, QChar(0x65E5)));
        QCOMPARE(log.view.rowCount(), 3);
        // One more fills a fourth row, though its cells would fit into three full rows.
        log.view.appendLine(QString(perRow * 3 + 1, QChar(0x65E5)));
        QCOMPARE(log.view.rowCount(), 3 + 4);
    }

    // Widening the view, as the statistics panel does in 20-pixel steps, wraps long lines
    // onto fewer rows; the scroll range follows.
    void resizeRewraps()
    {
        ShownLog log;
        const int narrow = log.view.columnCount();
        for (int i = 0; i < 40; ++i)
            log.view.appendLine(QString(narrow + 5, u'a'));
        log.settle();
        QCOMPARE(log.view.rowCount(), 80);
        for (int step = 0; step < 11; ++step)
            log.view.resize(log.view.width() + 20, log.view.height());
        QVERIFY(log.view.columnCount() >= narrow + 5);
        QCOMPARE(log.view.rowCount(), 40);
        QCOMPARE(log.bar()->maximum(), 40 - log.view.pageRows());
        for (int step = 0; step < 11; ++step)
            log.view.resize(log.view.width() - 20, log.view.height());
        QCOMPARE(log.view.columnCount(), narrow);
        QCOMPARE(log.view.rowCount(), 80);
    }

    // Where the view is before an append decides where it is after it.
    void scrollingWhileAppending_data()
    {
        QTest::addColumn<int>("initialLines");
        QTest::addColumn<int>("scrollTo"); // -1: stay at the bottom
        QTest::addColumn<int>("appended");
        QTest::addColumn<bool>("atBottom");
        QTest::newRow("short log grows into a long one") << 3 << -1 << 200 << true;
        QTest::newRow("bottom follows new lines") << 100 << -1 << 50 << true;
        QTest::newRow("scrolled up stays put") << 100 << 40 << 50 << false;
        QTest::newRow("scrolled to the top stays put") << 100 << 0 << 50 << false;
        QTest::newRow("one row above the bottom stays put") << 100 << -2 << 5 << false;
    }
    void scrollingWhileAppending()
    {
        QFETCH(int, initialLines);
        QFETCH(int, scrollTo);
        QFETCH(int, appended);
        QFETCH(bool, atBottom);
        ShownLog log(initialLines);
        QCOMPARE(log.bar()->value(), log.bar()->maximum());
        if (scrollTo == -2)
            log.bar()->setValue(log.bar()->maximum() - 1);
        else if (scrollTo >= 0)
            log.bar()->setValue(scrollTo);
        const int before = log.bar()->value();
        for (int i = 0; i < appended; ++i) {
            log.view.appendLine(logLine(initialLines + i));
            if (i % 7 == 0)
                log.settle();
        }
        log.settle();
        QCOMPARE(log.bar()->maximum(), initialLines + appended - log.view.pageRows());
        QCOMPARE(log.bar()->value(), atBottom ? log.bar()->maximum() : before);
    }

    // Rewrapping keeps the bottom in view, or the line that was at the top at the top.
    // Lines of three kinds repeat: one row, two rows, two rows at the starting width, and
    // one row each once the view is 220 pixels wider.
    void resizeKeepsPlace_data()
    {
        QTest::addColumn<int>("scrollTo"); // -1: at the bottom
        QTest::addColumn<int>("expected");
        QTest::newRow("at the bottom") << -1 << -1;
        QTest::newRow("line 90 at the top") << 150 << 90;
        QTest::newRow("second row of line 91 at the top") << 152 << 91;
        QTest::newRow("first line at the top") << 0 << 0;
    }
    void resizeKeepsPlace()
    {
        QFETCH(int, scrollTo);
        QFETCH(int, expected);
        ShownLog log;
        const int columns = log.view.columnCount();
        for (int i = 0; i < 200; ++i)
            log.view.appendLine(QString(columns + 10 * (i % 3), u'a'));
        log.settle();
        QCOMPARE(log.view.rowCount(), 200 / 3 * 5 + 1 + 2);
        if (scrollTo >= 0)
            log.bar()->setValue(scrollTo);
        for (int step = 0; step < 11; ++step)
            log.view.resize(log.view.width() + 20, log.view.height());
        QCOMPARE(log.view.rowCount(), 200);
        QCOMPARE(log.bar()->value(), expected >= 0 ? expected : log.bar()->maximum());
    }

    // The scroll bar is repainted when what it shows changes, and only then: a long log at
    // the bottom that grows by a line moves the handle by less than a pixel.
    void scrollBarRepaintsWhenItsLookChanges_data()
    {
        QTest::addColumn<int>("initialLines");
        QTest::addColumn<int>("scrollTo"); // -1: stay at the bottom
        QTest::addColumn<int>("appended");
        QTest::addColumn<bool>("repainted");
        QTest::newRow("short log: the handle shrinks") << 30 << -1 << 2 << true;
        QTest::newRow("long log at the bottom: no change") << 5000 << -1 << 2 << false;
        QTest::newRow("long log at the top: no change") << 5000 << 0 << 2 << false;
        QTest::newRow("long log, a page more: the handle moves") << 5000 << 2500 << 2000 << true;
        QTest::newRow("nothing appended, moved by the operator") << 5000 << 0 << 0 << true;
    }
    void scrollBarRepaintsWhenItsLookChanges()
    {
        QFETCH(int, initialLines);
        QFETCH(int, scrollTo);
        QFETCH(int, appended);
        QFETCH(bool, repainted);
        ShownLog log(initialLines);
        if (scrollTo >= 0)
            log.bar()->setValue(scrollTo);
        // Every repaint due is done, one that waits for the bar's catch-up time too.
        QTest::qWait(ActivityLogView::kScrollBarCatchUpMs + 100);
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* event) override
            {
                paints += event->type() == QEvent::Paint;
                return false;
            }
        } counter;
        log.bar()->installEventFilter(&counter);
        QStringList batch;
        for (int i = 0; i < appended; ++i)
            batch << logLine(initialLines + i);
        log.view.appendLines(batch);
        if (appended == 0)
            log.bar()->setValue(log.bar()->maximum() / 2);
        // A repaint for appended lines may wait for the bar's catch-up time.
        QTest::qWait(appended == 0 ? 50 : ActivityLogView::kScrollBarCatchUpMs + 200);
        QCOMPARE(counter.paints > 0, repainted);
        QCOMPARE(log.view.lineCount(), initialLines + appended);
    }

    // A short log that keeps growing moves the handle at every batch: the bar repaints at
    // most once a catch-up time meanwhile, each time with a batch (a repaint of its own
    // would wake the program between batches), and it ends as it should look after the
    // last batch; the operator's own scrolling repaints at once.
    void scrollBarCatchesUpWithAGrowingLog()
    {
        ShownLog log(30);
        QTest::qWait(ActivityLogView::kScrollBarCatchUpMs + 100); // the first paint is old
        QElapsedTimer clock;
        clock.start();
        struct PaintTimes : QObject {
            QElapsedTimer* clock = nullptr;
            QList<qint64> at;
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::Paint)
                    at << clock->elapsed();
                return false;
            }
        } paints;
        paints.clock = &clock;
        log.bar()->installEventFilter(&paints);
        const int catchUp = ActivityLogView::kScrollBarCatchUpMs;
        // Batches two and a half to a catch-up time, as the server hands lines over.
        const int period = catchUp * 2 / 5;
        QList<qint64> batches;
        for (int batch = 0; clock.elapsed() < catchUp * 2; ++batch) {
            log.view.appendLines({logLine(2 * batch), logLine(2 * batch + 1)});
            batches << clock.elapsed();
            QTest::qWait(period);
        }
        const qint64 lastBatch = batches.last();
        QTest::qWait(catchUp + 200);
        QStringList times;
        for (const qint64 t : paints.at)
            times << QString::number(t);
        const QString seen =
            QString("last batch at %1 ms, repaints at %2 ms").arg(lastBatch).arg(times.join(", "));
        QVERIFY2(!paints.at.isEmpty() && paints.at.last() >= lastBatch, qPrintable(seen));
        for (qsizetype i = 1; i < paints.at.size(); ++i)
            QVERIFY2(paints.at[i] - paints.at[i - 1] >= catchUp - 20, qPrintable(seen));
        for (const qint64 t : paints.at) {
            const bool withBatch = std::any_of(batches.begin(), batches.end(), [&](qint64 b) {
                return t >= b && t < b + period / 4;
            });
            // The last repaint may come a little early: a coarse timer's right.
            QVERIFY2(withBatch || t >= lastBatch + period, qPrintable(seen));
        }
        QVERIFY(paints.at.size() <= 4);
        // The operator's scroll shows at once, also while a catch-up waits.
        log.view.appendLines({logLine(1000)});
        QTRY_VERIFY(paints.at.last() > lastBatch + catchUp / 2);
        const auto before = paints.at.size();
        log.view.appendLines({logLine(1001)});
        log.bar()->setValue(0);
        QTRY_VERIFY_WITH_TIMEOUT(paints.at.size() > before, catchUp / 2);
    }

    // Each step is one batch of lines (split at '|'), or "<clear>".
    void screenReaderHearsTheLogAsItGrows_data()
    {
        QTest::addColumn<QStringList>("steps");
        using S = QStringList;
        QTest::newRow("first batch") << S{"a|b"};
        QTest::newRow("batches in turn") << S{"a|b", "c", "d|e|f"};
        QTest::newRow("empty lines") << S{"|", "x", ""};
        QTest::newRow("line breaks inside lines") << S{"a\nb", "c\r\nd"};
        QTest::newRow("astral and combining")
            << S{QString::fromUtf8("\xF0\x9F\x92\xBE|e\u0301"), "z"};
        QTest::newRow("clear, then more") << S{"a|b", "<clear>", "c|d"};
        QTest::newRow("clear of an empty log") << S{"<clear>", "a"};
    }
    void screenReaderHearsTheLogAsItGrows()
    {
        QFETCH(QStringList, steps);
        ShownLog log;
        HeardText heard(log.view);
        for (const QString& step : steps) {
            if (step == "<clear>") {
                log.view.clear();
            } else {
                const int before = heard.inserts;
                log.view.appendLines(step.split(u'|'));
                log.settle();
                QCOMPARE(heard.inserts, before + 1); // one event per batch, not per line
            }
            QCOMPARE(heard.text, log.view.toPlainText());
        }
    }

    void clearResetsView()
    {
        ShownLog log(100);
        log.view.selectAll();
        log.view.clear();
        QCOMPARE(log.view.lineCount(), 0);
        QCOMPARE(log.view.rowCount(), 0);
        QCOMPARE(log.bar()->maximum(), 0);
        QVERIFY(!log.view.hasSelection());
        QCOMPARE(log.view.toPlainText(), QString());
        log.view.appendLine(QStringLiteral("after"));
        QCOMPARE(log.view.toPlainText(), QStringLiteral("after"));
    }
};

QTEST_MAIN(TestActivityLogView)
#include "tst_activitylogview.moc"
