/*
 * Checks the built program from outside: each test writes a settings file, starts the program on
 * an X display, waits for its windows through X tools and compares size, position or icon, some
 * after clicks, a key or SIGTERM. Where a test reads what the program leaves behind, the settings
 * file or the geometry on standard error, it calls terminate() first. Session ties desktop, folder
 * and program together for a single run, while positionKeptOverRuns builds them itself to start
 * several programs on one desktop.
 */
#include "Desktop.h"

#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex::test;

namespace {

// Where the tests put the window: not the default 30, 30, so a position that was not
// applied shows.
constexpr int kTop = 120;
// Both belong to the frame's outer corner, not the client's: the tests compare them with
// framePosition().
constexpr int kLeft = 90;

// The client sizes and child geometry the layout is designed for.
constexpr QSize kClosed(434, 289);
// The statistics panel adds to the width, the log panel to the height.
constexpr int kStatisticsGrowth = 220;
constexpr int kLogGrowth = 288;

// Version 2 brings up the newer-version warning at start, version 1 does not. The flags go through
// int to be written as 1 or 0.
QByteArray settings(int version, bool log, bool statistics)
{
    return QStringLiteral("[Version]\nINI=%1\n[Logging]\nLogFlag=%2\nStatsFlag=%3\n"
                          "[Position]\nTop=%4\nLeft=%5\n")
        .arg(version)
        .arg(int(log))
        .arg(int(statistics))
        .arg(kTop)
        .arg(kLeft)
        .toLatin1();
}

QSize clientSize(bool log, bool statistics)
{
    // Both panels give 654 x 577, the log alone 434 x 577 and statistics alone 654 x 289.
    return kClosed + QSize(statistics ? kStatisticsGrowth : 0, log ? kLogGrowth : 0);
}

// "name=x,y,w,h" from the geometry the program prints at exit.
QRect reportedGeometry(const QByteArray& errors, const QString& name)
{
    // A position may be negative, a size may not. A name that was not reported gives a null
    // rectangle, whose size of 0 x 0 then fails the comparison.
    const QRegularExpression re(name + QStringLiteral("=(-?\\d+),(-?\\d+),(\\d+),(\\d+)"));
    const auto m = re.match(QString::fromLatin1(errors));
    if (!m.hasMatch())
        return {};
    return {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
            m.captured(4).toInt()};
}

// The program started on a desktop of its own, on the given settings.
struct Session {
    // The order matters: members are destroyed in reverse, so the program is killed before its
    // folder and its display go. The tests also unpack them in this order.
    Desktop desktop;
    QTemporaryDir config;
    Program halvex{desktop, config.path()};

    bool start(const QByteArray& settingsText)
    {
        writeSettings(config.path(), settingsText);
        if (!desktop.ok())
            qWarning("no desktop: %s", qPrintable(desktop.problem()));
        else if (!halvex.start())
            qWarning("the program did not start: %s", qPrintable(halvex.process.errorString()));
        else if (halvex.process.state() != QProcess::Running)
            qWarning("the program ended at once with status %d: %s", halvex.process.exitCode(),
                     halvex.errors().constData());
        // A program can start and end right away, so the state is asked for again. True does not
        // mean that a window is up: the tests wait for that themselves.
        return desktop.ok() && halvex.process.state() == QProcess::Running;
    }
};

} // namespace

// The real program under a real window manager (openbox on Xvfb): where the window
// sits, how the panels slide, its icon, and a stop while a start-up box is open. A bare
// X server hides all of these.
class TestWindowManager : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls the slot ending in _data first, then runs the slot of the same name once for
    // each row it added.
    void positionKeptOverRuns_data();
    void positionKeptOverRuns();
    void slidesEndAtTheirDesign_data();
    void slidesEndAtTheirDesign();
    void windowIcon();
    void sigtermWithStartupBox();
    void positionOnALostScreen_data();
    void positionOnALostScreen();
};

void TestWindowManager::positionKeptOverRuns_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<bool>("statistics");
    QTest::addColumn<bool>("startupBox"); // the newer-version warning at each start
    QTest::newRow("no panels") << false << false << false;
    QTest::newRow("both panels restored") << true << true << false;
    QTest::newRow("statistics restored") << false << true << false;
    QTest::newRow("start-up box") << false << false << true;
    QTest::newRow("start-up box and panels") << true << true << true;
}

void TestWindowManager::positionKeptOverRuns()
{
    QFETCH(bool, log);
    QFETCH(bool, statistics);
    QFETCH(bool, startupBox);
    // One desktop serves all three runs, while each run has a Program of its own that is destroyed
    // at the end of the loop body.
    Desktop desktop;
    QVERIFY2(desktop.ok(), qPrintable(desktop.problem()));
    QTemporaryDir config;
    for (int run = 1; run <= 3; ++run) {
        // The program saves version 1 at exit, so version 2 has to be written again for the
        // warning to come up in each run.
        writeSettings(config.path(), settings(startupBox ? 2 : 1, log, statistics));
        Program halvex(desktop, config.path());
        QVERIFY(halvex.start());
        if (startupBox) {
            quint64 box = 0;
            // start() returns once the process runs, before its windows need be there, so the box
            // is polled for.
            QVERIFY(waitFor([&] { return (box = desktop.findWindow("Warning")) != 0; }));
            QVERIFY(desktop.pressKey(box, "Return"));
        }
        const quint64 window = halvex.waitForMainWindow();
        QVERIFY(window);
        // Wait for the slides to end and the frame to sit where the settings say.
        const QSize size = clientSize(log, statistics);
        QVERIFY2(waitFor([&] { return desktop.clientGeometry(window).size() == size; }),
                 qPrintable(QStringLiteral("run %1: client %2x%3")
                                .arg(run)
                                .arg(desktop.clientGeometry(window).width())
                                .arg(desktop.clientGeometry(window).height())));
        QVERIFY2(waitFor([&] { return desktop.framePosition(window) == QPoint(kLeft, kTop); }),
                 qPrintable(QStringLiteral("run %1: frame at %2,%3")
                                .arg(run)
                                .arg(desktop.framePosition(window).x())
                                .arg(desktop.framePosition(window).y())));
        QVERIFY(halvex.terminate());
        // The frame's corner is saved, not the client's. With a border of 1 and a title bar of 20
        // the client sits at 91, 140, and saving that would shift the window at the next start.
        QCOMPARE(settingsValue(config.path(), "Position", "Top"), QString::number(kTop));
        QCOMPARE(settingsValue(config.path(), "Position", "Left"), QString::number(kLeft));
    }
}

void TestWindowManager::slidesEndAtTheirDesign_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<bool>("statistics");
    QTest::addColumn<QString>("clicks"); // L: Logging, S: Statistics, w: wait for the slides
    QTest::addColumn<bool>("logOpen");
    QTest::addColumn<bool>("statisticsOpen");
    QTest::newRow("both restored") << true << true << "" << true << true;
    QTest::newRow("statistics opened") << false << false << "S" << false << true;
    QTest::newRow("statistics closed") << true << true << "wS" << true << false;
    QTest::newRow("both closed") << true << true << "wLS" << false << false;
    // With no w between them, the second click can land while the panel still moves. The two
    // cancel out.
    QTest::newRow("statistics clicked while sliding") << false << false << "SS" << false << false;
    QTest::newRow("open, close while sliding, open") << false << true << "SSS" << false << false;
    QTest::newRow("log clicked while sliding") << false << true << "LL" << false << true;
    // From the log alone, S, L, S leave both closed and w waits for 434 x 289. The second S, L, S
    // opens the log again, which ends at 434 x 577.
    QTest::newRow("many clicks") << true << false << "SLSwSLS" << true << false;
}

void TestWindowManager::slidesEndAtTheirDesign()
{
    QFETCH(bool, log);
    QFETCH(bool, statistics);
    QFETCH(QString, clicks);
    QFETCH(bool, logOpen);
    QFETCH(bool, statisticsOpen);
    Session session;
    QVERIFY(session.start(settings(1, log, statistics)));
    auto& [desktop, config, halvex] = session;
    const quint64 window = halvex.waitForMainWindow();
    QVERIFY(window);
    // The clicks begin on a settled window, so a slide they meet was started by an earlier click.
    QVERIFY(waitFor(
        [&] { return desktop.clientGeometry(window).size() == clientSize(log, statistics); }));

    // Follows what each click should have switched, so that w knows which size to wait for.
    bool logTicked = log, statisticsTicked = statistics;
    for (const QChar c : clicks) {
        if (c == 'w') {
            const QSize size = clientSize(logTicked, statisticsTicked);
            QVERIFY(waitFor([&] { return desktop.clientGeometry(window).size() == size; }));
        } else if (c == 'L') {
            // A point of the client area, not of the screen. Like the one for statistics it lies
            // inside the closed 434 x 289, so it is there whichever panels are open.
            QVERIFY(desktop.click(window, QPoint(264, 80)));
            logTicked = !logTicked;
        } else {
            QVERIFY(desktop.click(window, QPoint(368, 80)));
            statisticsTicked = !statisticsTicked;
        }
    }
    // Checks the row itself: clicks that do not lead to the expected panels fail here, not as a
    // wrong layout.
    QCOMPARE(logTicked, logOpen);
    QCOMPARE(statisticsTicked, statisticsOpen);
    const QSize size = clientSize(logOpen, statisticsOpen);
    QVERIFY2(waitFor([&] { return desktop.clientGeometry(window).size() == size; }),
             qPrintable(QStringLiteral("client %1x%2")
                            .arg(desktop.clientGeometry(window).width())
                            .arg(desktop.clientGeometry(window).height())));
    QVERIFY(halvex.terminate());

    // The geometry is printed at exit, so this has to follow terminate().
    const QByteArray report = halvex.errors();
    const int wider = statisticsOpen ? kStatisticsGrowth : 0;
    QCOMPARE(reportedGeometry(report, "window").size(), size);
    // Held to its place even with the log closed, when its top of 296 lies below the client height
    // of 289. Statistics make the memo 637 wide and move the button to 548, so both follow the
    // right edge.
    QCOMPARE(reportedGeometry(report, "MemoLog"), QRect(8, 296, 417 + wider, 233));
    QCOMPARE(reportedGeometry(report, "CopyLogButton"), QRect(328 + wider, 544, 75, 25));
    QCOMPARE(settingsValue(config.path(), "Logging", "LogFlag"), QString::number(int(logOpen)));
    QCOMPARE(settingsValue(config.path(), "Logging", "StatsFlag"),
             QString::number(int(statisticsOpen)));
}

void TestWindowManager::windowIcon()
{
    Session session;
    // With no text given, the file holds just the [Control] section and the program runs on its
    // defaults.
    QVERIFY(session.start(""));
    auto& [desktop, config, halvex] = session;
    const quint64 window = halvex.waitForMainWindow();
    QVERIFY(window);
    // "_NET_WM_ICON(CARDINAL) = 32, 32, 4294967295, ..." : width, height, ARGB pixels.
    QByteArray property;
    // The icon may come later than the window, so the property is polled; a missing one is printed
    // without '='. The format 32c asks xprop for plain numbers.
    QVERIFY(waitFor([&] {
        property = desktop.tool(
            "xprop", {"-id", QString::number(window), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
        return property.contains('=');
    }));
    const QList<QByteArray> values = property.mid(property.indexOf('=') + 1).split(',');
    // The two sizes and 1024 pixels must be there before any value is indexed. More may follow
    // when the property holds further icons.
    QVERIFY(values.size() >= 2 + 32 * 32);
    QCOMPARE(values[0].trimmed().toUInt(), 32u);
    QCOMPARE(values[1].trimmed().toUInt(), 32u);
    const QImage icon = QImage(QStringLiteral(HALVEX_ICON)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(icon.size(), QSize(32, 32));
    // Semi-transparent pixels pass through premultiplied alpha: allow one step of rounding.
    auto near = [](QRgb a, QRgb b) {
        // Each channel is compared on its own. Red 101 at alpha 128 is stored as 51 and comes back
        // as 102, one step off.
        return qAbs(qAlpha(a) - qAlpha(b)) <= 1 && qAbs(qRed(a) - qRed(b)) <= 1 &&
               qAbs(qGreen(a) - qGreen(b)) <= 1 && qAbs(qBlue(a) - qBlue(b)) <= 1;
    };
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Pixels run row by row after the two sizes: x 5, y 2 is value 2 + 64 + 5 = 71. An
            // opaque pixel is too large for int, hence toUInt.
            const QRgb shown = values[2 + y * 32 + x].trimmed().toUInt();
            QVERIFY2(near(shown, icon.pixel(x, y)),
                     qPrintable(QStringLiteral("pixel %1,%2: %3 instead of %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(shown, 8, 16)
                                    .arg(icon.pixel(x, y), 8, 16)));
        }
    QVERIFY(halvex.terminate());
}

// A signal while the newer-version warning waits for the operator ends the program as
// its close box does: settings written, status 0.
void TestWindowManager::sigtermWithStartupBox()
{
    Session session;
    QVERIFY(session.start(settings(2, true, false)));
    auto& [desktop, config, halvex] = session;
    // The box is left unanswered, so the signal arrives while it is open.
    QVERIFY(waitFor([&] { return desktop.findWindow("Warning") != 0; }));
    QVERIFY(halvex.terminate());
    // The file was written with 2, so a 1 shows that the program has saved it.
    QCOMPARE(settingsValue(config.path(), "Version", "INI"), QString("1"));
    QCOMPARE(settingsValue(config.path(), "Logging", "LogFlag"), QString("1"));
    QCOMPARE(settingsValue(config.path(), "Position", "Top"), QString::number(kTop));
    QCOMPARE(settingsValue(config.path(), "Position", "Left"), QString::number(kLeft));
    // The test did not write this key, so its value shows that the program saves its defaults too.
    QCOMPARE(settingsValue(config.path(), "COM", "Baud"), QString("115200"));
}

// A position saved on a screen that is gone (a laptop off its dock) opens the window
// centred on the one screen there is, 1280 x 1024, and that position is saved at exit.
void TestWindowManager::positionOnALostScreen_data()
{
    QTest::addColumn<QPoint>("saved");
    // Each point lies off the 1280 x 1024 screen in one direction. From -1500 a window 434 wide
    // ends at -1066, still off the screen.
    QTest::newRow("screen on the right gone") << QPoint(3000, 200);
    QTest::newRow("screen on the left gone") << QPoint(-1500, 100);
    QTest::newRow("screen below gone") << QPoint(100, 1500);
}

void TestWindowManager::positionOnALostScreen()
{
    QFETCH(QPoint, saved);
    Session session;
    // Top takes y and Left takes x. Without a [Logging] section the panels stay closed, which the
    // use of kClosed below relies on.
    QVERIFY(session.start(
        QStringLiteral("[Position]\nTop=%1\nLeft=%2\n").arg(saved.y()).arg(saved.x()).toLatin1()));
    auto& [desktop, config, halvex] = session;
    const quint64 window = halvex.waitForMainWindow();
    QVERIFY(window);
    // This gives 423, 367, the half pixel dropped. The client size alone is used, yet it is the
    // frame's corner that has to be there.
    const QPoint centred((1280 - kClosed.width()) / 2, (1024 - kClosed.height()) / 2);
    QVERIFY2(waitFor([&] { return desktop.framePosition(window) == centred; }),
             qPrintable(QStringLiteral("frame at %1,%2")
                            .arg(desktop.framePosition(window).x())
                            .arg(desktop.framePosition(window).y())));
    QVERIFY(halvex.terminate());
    QCOMPARE(settingsValue(config.path(), "Position", "Top"), QString::number(centred.y()));
    QCOMPARE(settingsValue(config.path(), "Position", "Left"), QString::number(centred.x()));
}

// The test needs no display of its own, so a QCoreApplication is enough; waitFor() needs it to
// handle events. The moc file is included because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestWindowManager)
#include "tst_windowmanager.moc"
