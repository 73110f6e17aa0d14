#include "AsPath.h"
#include "Children.h"
#include "Fakes.h"
#include "Pty.h"
#include "SoundRecorder.h"
#include "ZipFixture.h"
#include "app/ActivityLogView.h"
#include "app/HXServer.h"
#include "app/ScreenPlacement.h"
#include "control/ControlApi.h"
#include "drives/VirtualDrive.h"
#include "drives/formats/DiskBasic.h"
#include "drives/gui/DrivePanel.h"
#include "link/ComPort.h"
#include "printer/gui/VirtualPrinterForm.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QFocusFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

using namespace halvex;
using namespace halvex::test;

namespace {

// A main window on a settings file of its own in a temporary folder.
struct Window {
    QTemporaryDir dir;
    QString ini = dir.path() + "/halvex.ini";
    QString library = dir.path() + "/disks"; // made when the window needs it
    RecordingDialogs dialogs;
    QStringList& notices = dialogs.notices;
    std::unique_ptr<THXForm> form;

    // iniText null: no settings file at all. Otherwise the ports of the host are mapped
    // away, so that no test depends on the serial ports of the machine it runs on.
    explicit Window(const QByteArray& iniText = "")
    {
        if (!iniText.isNull()) {
            QByteArray text = iniText + "\n[Library]\nFolder=" + library.toUtf8() + "\n[Ports]\n";
            for (int n = 1; n <= 12; ++n)
                text += "COM" + QByteArray::number(n) + "=" + dir.path().toUtf8() + "/none\n";
            writeFile(dir.path(), "halvex.ini", text);
        }
        form = std::make_unique<THXForm>(asPath(ini), &dialogs);
    }
    // Runs a slide to its end by hand, recording the size after every tick.
    QList<QSize> slide(QTimer& timer, void (THXForm::*tick)())
    {
        QList<QSize> sizes;
        while (timer.isActive() && sizes.size() < 100) {
            (form.get()->*tick)();
            sizes << form->size();
        }
        return sizes;
    }
};

} // namespace

// The main window: layout, sliding panels, statistics fields and the log buttons.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void remoteChangesShow();
    void layout_data();
    void layout();
    void drivesStackedThreeToZero();
    void statisticsRows();
    void statisticsLookAsTheStyleDrawsThem();
    void logSlide();
    void statisticsSlide();
    void clickWhileSlidingRetargets_data();
    void clickWhileSlidingRetargets();
    void statisticsAfterExchange();
    void clearAndCopyLog();
    void machineTypeCycle();
    void refusedRateLeavesTheButton();
    void firstStartDefaults();
    void newerVersionWarns();
    void absentPortWaitedFor();
    void portSelection_data();
    void portSelection();
    void portLostWhileOpen();
    void repliesFlowWhileTheWindowIsBlocked();
    void closedStatisticsCatchUpAsThePanelOpens();
    void idleWindowRests_data();
    void idleWindowRests();
    void dropInsertsAsTheSlotDoes();
    void writeProtectFromTheMenu();
    void insertDialogOpensInTheLibrary_data();
    void insertDialogOpensInTheLibrary();
    void newDiskWithABareNameGoesToTheLibrary_data();
    void newDiskWithABareNameGoesToTheLibrary();
    void insertFromLibraryNewestFirst();
    void diskSetsInTheDriveMenu();

    void tabOrder_data();
    void tabOrder();
    void drivesByKeyboard();
    void screenReaderTree();
    void logAsText();
    void placeOnScreens_data();
    void placeOnScreens();
    void savedPositionOnALostScreen();
};

void TestMainWindow::layout_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("logo") << "Image1" << QRect(256, 16, 177, 49);
    QTest::newRow("machine type") << "CoCoType" << QRect(256, 136, 169, 145);
    QTest::newRow("drives") << "DrivePanel" << QRect(8, 8, 237, 272);
    QTest::newRow("logging") << "CheckBoxLogging" << QRect(256, 72, 65, 17);
    QTest::newRow("ports") << "PortComboBox" << QRect(256, 104, 169, 22);
    QTest::newRow("statistics box") << "CheckBoxStatistics" << QRect(360, 72, 65, 17);
    QTest::newRow("log") << "MemoLog" << QRect(8, 296, 417, 233);
    QTest::newRow("clear log") << "ClearLogButton" << QRect(32, 544, 75, 25);
    QTest::newRow("copy log") << "CopyLogButton" << QRect(328, 544, 75, 25);
    QTest::newRow("statistics") << "GroupBoxStatistics" << QRect(440, 16, 201, 265);
}

void TestMainWindow::layout()
{
    QFETCH(QString, control);
    QFETCH(QRect, geometry);
    Window w;
    QCOMPARE(child<QWidget>(w.form, control)->geometry(), geometry);
    QCOMPARE(w.form->size(), QSize(434, 289));
    QCOMPARE(w.form->windowTitle(), QString("Halvex Server"));
    QCOMPARE(w.form->minimumSize(), w.form->maximumSize()); // fixed frame
    QCOMPARE(child<QLabel>(w.form, "Image1")->pixmap().size(), QSize(177, 47));
}

void TestMainWindow::drivesStackedThreeToZero()
{
    Window w;
    for (int n = 0; n < 4; ++n) {
        TVDrivePanel* panel = w.form->drive(n);
        QCOMPARE(panel->parentWidget(), child<QWidget>(w.form, "DrivePanel"));
        QCOMPARE(panel->geometry(), QRect(0, (3 - n) * 68, 237, 68));
        QCOMPARE(child<QLabel>(panel, "DriveNumLabel")->text(), QString::number(n));
    }
}

void TestMainWindow::statisticsRows()
{
    Window w;
    const QStringList captions{
        "Last OpCode:",  "Last LSN:",     "Sectors Read:",  "Sectors Written:", "Last GetStat:",
        "Last SetStat:", "Read Retries:", "Write Retries:", "% Reads OK:",      "% Writes OK:"};
    for (int f = 0; f < Statistics::FieldCount; ++f) {
        QLineEdit* edit = child<QLineEdit>(w.form, QStringLiteral("StatisticsField%1").arg(f));
        QCOMPARE(edit->geometry(), QRect(89, 16 + 24 * f, 96, 21));
        QVERIFY(edit->isReadOnly());
        QCOMPARE(edit->text(), f == 0 ? QString("NONE") : QString("0"));
        const auto labels = child<QGroupBox>(w.form, "GroupBoxStatistics")->findChildren<QLabel*>();
        auto it = std::find_if(labels.begin(), labels.end(),
                               [&](QLabel* l) { return l->buddy() == edit; });
        QVERIFY(it != labels.end());
        QCOMPARE((*it)->text(), captions[f]);
        QCOMPARE((*it)->geometry().right() + 1, 81);
    }
}

// The fields repaint over a backdrop and draw their panels from pictures: the group box
// looks exactly as without either, drawn by the application's style over the window.
void TestMainWindow::statisticsLookAsTheStyleDrawsThem()
{
    Window w;
    w.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
    auto* box = child<QGroupBox>(w.form, "GroupBoxStatistics");
    child<QLineEdit>(w.form, "StatisticsField1")->setText(QStringLiteral("12345"));
    child<QLineEdit>(w.form, "StatisticsField2")->setFocus();
    const QImage shown = box->grab().toImage();

    child<QWidget>(w.form, "StatisticsBackdrop")->hide();
    for (QLineEdit* field : box->findChildren<QLineEdit*>())
        field->setStyle(nullptr);
    const QImage plain = box->grab().toImage();
    QCOMPARE(shown, plain);
}

void TestMainWindow::logSlide()
{
    Window w;
    child<QCheckBox>(w.form, "CheckBoxLogging")->setChecked(true);
    QVERIFY(child<QTimer>(w.form, "LoggingTimerEffects")->isActive());
    QCOMPARE(child<QTimer>(w.form, "LoggingTimerEffects")->interval(), 5);
    auto sizes =
        w.slide(*child<QTimer>(w.form, "LoggingTimerEffects"), &THXForm::LoggingTimerEffectsTimer);
    QCOMPARE(sizes.size(), 12);
    for (int i = 0; i < sizes.size(); ++i)
        QCOMPARE(sizes[i], QSize(434, 289 + 24 * (i + 1)));
    QCOMPARE(w.form->size(), QSize(434, 577));

    child<QCheckBox>(w.form, "CheckBoxLogging")->setChecked(false);
    sizes =
        w.slide(*child<QTimer>(w.form, "LoggingTimerEffects"), &THXForm::LoggingTimerEffectsTimer);
    QCOMPARE(sizes.size(), 12);
    QCOMPARE(w.form->size(), QSize(434, 289));
}

void TestMainWindow::statisticsSlide()
{
    Window w;
    child<QCheckBox>(w.form, "CheckBoxStatistics")->setChecked(true);
    auto sizes = w.slide(*child<QTimer>(w.form, "StatisticsTimerEffects"),
                         &THXForm::StatisticsTimerEffectsTimer);
    QCOMPARE(sizes.size(), 11);
    QCOMPARE(sizes.first(), QSize(454, 289));
    QCOMPARE(w.form->size(), QSize(654, 289));
    QCOMPARE(child<ActivityLogView>(w.form, "MemoLog")->width(), 637);
    QCOMPARE(child<QPushButton>(w.form, "CopyLogButton")->x(), 548);

    child<QCheckBox>(w.form, "CheckBoxStatistics")->setChecked(false);
    sizes = w.slide(*child<QTimer>(w.form, "StatisticsTimerEffects"),
                    &THXForm::StatisticsTimerEffectsTimer);
    QCOMPARE(sizes.size(), 11);
    QCOMPARE(w.form->size(), QSize(434, 289));
    QCOMPARE(child<ActivityLogView>(w.form, "MemoLog")->width(), 417);
    QCOMPARE(child<QPushButton>(w.form, "CopyLogButton")->x(), 328);
}

// A click while a panel moves turns the slide round from the size at that moment; it
// ends at the closed or the open size, never past them, with the log and Copy Log where
// the layout puts them.
void TestMainWindow::clickWhileSlidingRetargets_data()
{
    QTest::addColumn<bool>("statistics");  // which panel: statistics, else the log
    QTest::addColumn<QList<int>>("ticks"); // ticks between clicks; the first click opens
    QTest::addColumn<int>("remaining");    // ticks of the last slide
    QTest::addColumn<bool>("open");
    using L = QList<int>;
    QTest::newRow("log: close after 5 of 12") << false << L{5} << 5 << false;
    QTest::newRow("log: reopen after 3 back") << false << L{12, 3} << 3 << true;
    QTest::newRow("statistics: close after 5 of 11") << true << L{5} << 5 << false;
    QTest::newRow("statistics: reopen after 3 back") << true << L{11, 3} << 3 << true;
    QTest::newRow("statistics: three clicks") << true << L{4, 2} << 9 << true;
}

void TestMainWindow::clickWhileSlidingRetargets()
{
    QFETCH(bool, statistics);
    QFETCH(QList<int>, ticks);
    QFETCH(int, remaining);
    QFETCH(bool, open);
    Window w;
    QCheckBox* box = statistics ? child<QCheckBox>(w.form, "CheckBoxStatistics")
                                : child<QCheckBox>(w.form, "CheckBoxLogging");
    QTimer& timer = statistics ? *child<QTimer>(w.form, "StatisticsTimerEffects")
                               : *child<QTimer>(w.form, "LoggingTimerEffects");
    auto tick =
        statistics ? &THXForm::StatisticsTimerEffectsTimer : &THXForm::LoggingTimerEffectsTimer;
    for (int n : ticks) {
        box->toggle();
        for (int i = 0; i < n && timer.isActive(); ++i)
            (w.form.get()->*tick)();
    }
    box->toggle();
    QCOMPARE(box->isChecked(), open);
    QCOMPARE(w.slide(timer, tick).size(), remaining);
    const int wider = statistics && open ? 220 : 0;
    QCOMPARE(w.form->size(), QSize(434 + wider, 289 + (!statistics && open ? 288 : 0)));
    QCOMPARE(child<ActivityLogView>(w.form, "MemoLog")->geometry(),
             QRect(8, 296, 417 + wider, 233));
    QCOMPARE(child<QPushButton>(w.form, "CopyLogButton")->geometry(),
             QRect(328 + wider, 544, 75, 25));
}

void TestMainWindow::statisticsAfterExchange()
{
    Window w;
    const QString image = writeFile(w.dir.path(), "a.dsk", QByteArray(512, 1));
    w.form->server().insertDisk(1, image);
    child<QCheckBox>(w.form, "CheckBoxLogging")->setChecked(true);
    FakePort port;
    port.deliver(w.form->server(), bytes({0x52, 1, 0, 1, 44, 0x72, 1, 0, 0, 1, 0x47, 2, 12}));
    auto fields = [&] {
        QStringList texts;
        for (int f = 0; f < Statistics::FieldCount; ++f)
            texts << child<QLineEdit>(w.form, QStringLiteral("StatisticsField%1").arg(f))->text();
        return texts;
    };
    // The fields catch up with the counters within a refresh interval.
    QTRY_COMPARE(fields(),
                 (QStringList{"OP_GETSTAT", "1", "1", "0", "SS.SQD", "0", "1", "0", "50%", "0"}));
    QTRY_COMPARE(child<ActivityLogView>(w.form, "MemoLog")->lineCount(), 3);
    QVERIFY(child<ActivityLogView>(w.form, "MemoLog")
                ->line(0)
                .endsWith(" OP_READ[1] LSN[300] Checksum[65280] Error[0]"));
    QVERIFY(
        child<ActivityLogView>(w.form, "MemoLog")->line(2).endsWith(" OP_GETSTAT[2] Code[SS.SQD]"));
}

void TestMainWindow::clearAndCopyLog()
{
    Window w;
    child<QCheckBox>(w.form, "CheckBoxLogging")->setChecked(true);
    FakePort port;
    port.deliver(w.form->server(), bytes({0x49, 0x54}));
    QTRY_COMPARE(child<ActivityLogView>(w.form, "MemoLog")->lineCount(), 2);
    QTest::mouseClick(child<QPushButton>(w.form, "CopyLogButton"), Qt::LeftButton);
    const QString copied = QGuiApplication::clipboard()->text();
    QCOMPARE(copied.split('\n').size(), 3);
    QCOMPARE(copied.split('\n')[2], QString()); // the last line ends too
    QVERIFY(copied.split('\n')[0].endsWith(" OP_INIT"));
    QVERIFY(copied.split('\n')[1].endsWith(" OP_TERM"));
    QVERIFY(!child<ActivityLogView>(w.form, "MemoLog")->hasSelection());
    QTest::mouseClick(child<QPushButton>(w.form, "ClearLogButton"), Qt::LeftButton);
    QCOMPARE(child<ActivityLogView>(w.form, "MemoLog")->lineCount(), 0);
    // The statistics stay.
    QTRY_COMPARE(child<QLineEdit>(w.form, "StatisticsField0")->text(), QString("OP_TERM"));
}

void TestMainWindow::machineTypeCycle()
{
    Window w;
    QCOMPARE(child<QToolButton>(w.form, "CoCoType")->text(), QString("CoCo 3 @ 115,200 bps"));
    const QList<QPair<int, QString>> steps{{38400, "CoCo 1 @ 38,400 bps"},
                                           {57600, "CoCo 2 @ 57,600 bps"},
                                           {115200, "CoCo 3 @ 115,200 bps"},
                                           {38400, "CoCo 1 @ 38,400 bps"}};
    QImage previous;
    for (const auto& [baud, caption] : steps) {
        QTest::mouseClick(child<QToolButton>(w.form, "CoCoType"), Qt::LeftButton);
        QCOMPARE(w.form->server().baud(), baud);
        QCOMPARE(child<QToolButton>(w.form, "CoCoType")->text(), caption);
        const QImage glyph =
            child<QToolButton>(w.form, "CoCoType")->icon().pixmap(128, 92).toImage();
        QVERIFY(!glyph.isNull());
        QVERIFY(glyph != previous);
        previous = glyph;
    }
}

void TestMainWindow::refusedRateLeavesTheButton()
{
    Pty pty;
    Window w(
        QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\nBaud=38400\n").arg(pty.slavePath()).toUtf8());
    QVERIFY(w.form->server().isPortOpen());
    QCOMPARE(child<QToolButton>(w.form, "CoCoType")->text(), QString("CoCo 1 @ 38,400 bps"));
    w.form->server().link().setRefusedSpeed(57600); // a line without that rate
    QTest::mouseClick(child<QToolButton>(w.form, "CoCoType"), Qt::LeftButton);
    QCOMPARE(child<QToolButton>(w.form, "CoCoType")->text(), QString("CoCo 1 @ 38,400 bps"));
    QCOMPARE(w.form->server().baud(), 38400);
    const termios line = pty.slaveSettings();
    QCOMPARE(cfgetospeed(&line), speed_t(B38400));
    QCOMPARE(w.dialogs.errors,
             QStringList{"EUnsupported error raised, with message : Invalid argument"});
    w.form.reset();
    QVERIFY(readFile(w.ini).contains("Baud=38400"));
}

void TestMainWindow::firstStartDefaults()
{
    Window w(QByteArray{}); // null: no file
    QCOMPARE(w.form->pos(), QPoint(30, 30));
    QCOMPARE(child<QComboBox>(w.form, "PortComboBox")->currentText(), QString("No Device"));
    QVERIFY(!w.form->server().isPortOpen());
    QVERIFY(!child<QCheckBox>(w.form, "CheckBoxLogging")->isChecked());
    QVERIFY(!child<QCheckBox>(w.form, "CheckBoxStatistics")->isChecked());
    QVERIFY(w.form->server().printBuffer().isEmpty());
    for (int n = 0; n < 4; ++n)
        QVERIFY(!w.form->server().isLoaded(n));
    w.form.reset(); // writes the file
    const QByteArray ini = readFile(w.ini);
    for (const char* key : {"INI=1", "Port=0", "Baud=115200", "Disk0=", "Disk3=", "LogFlag=0",
                            "StatsFlag=0", "Buffer=", "Top=30", "Left=30"})
        QVERIFY2(ini.contains(key), key);
}

// A stored port whose device is not there: the list shows it chosen, and its tooltip
// says that it is waited for; no box.
void TestMainWindow::absentPortWaitedFor()
{
    QTemporaryDir dir;
    const QString device = dir.path() + "/ttyNotYet";
    Window w(QString("[Ports]\nCOM2=%1\n[COM]\nPort=2\n").arg(device).toUtf8());
    auto* list = child<QComboBox>(w.form, "PortComboBox");
    QCOMPARE(list->currentText(), QString("COM2"));
    QCOMPARE(list->itemData(list->currentIndex(), Qt::ToolTipRole).toString(),
             device + ": not present; waited for");
    QVERIFY(!w.form->server().isPortOpen());
    QCOMPARE(w.notices, QStringList());
}

void TestMainWindow::newerVersionWarns()
{
    Window w("[Version]\nINI=2\n[COM]\nBaud=57600\nPort=13\n");
    // No port has the number 13: no message, "No Device" stays.
    QCOMPARE(w.notices, QStringList{"The INI file was created by a newer version of Halvex"});
    QCOMPARE(child<QToolButton>(w.form, "CoCoType")->text(), QString("CoCo 2 @ 57,600 bps"));
    QCOMPARE(child<QComboBox>(w.form, "PortComboBox")->currentIndex(), 0);
    w.form.reset();
    const QByteArray ini = readFile(w.ini);
    QVERIFY(ini.contains("INI=1"));
    QVERIFY(ini.contains("Port=0"));
    QVERIFY(ini.contains("Baud=57600"));
}

void TestMainWindow::portSelection_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("open");
    QTest::newRow("free port opens") << "free"
                                     << "" << true;
    QTest::newRow("held elsewhere")
        << "held"
        << "This port is already in use by another application." << false;
    QTest::newRow("gone since the list was made")
        << "gone"
        << "ENoDevice error raised, with message : " << false;
}

void TestMainWindow::portSelection()
{
    QFETCH(QString, how);
    QFETCH(QString, notice);
    QFETCH(bool, open);
    Pty pty;
    QTemporaryDir dir;
    const QString device = how == "gone" ? dir.path() + "/ttyGone" : pty.slavePath();
    if (how == "gone")
        QVERIFY(QFile::link(pty.slavePath(), device)); // listed now, removed before the pick
    Window w(QString("[Ports]\nCOM2=%1\n").arg(device).toUtf8());
    QCOMPARE(child<QComboBox>(w.form, "PortComboBox")->itemText(1), QString("COM2"));
    QCOMPARE(child<QComboBox>(w.form, "PortComboBox")->itemData(1, Qt::ToolTipRole).toString(),
             device);

    ComPort other;
    PortMap map;
    map.setOverride(2, device);
    other.setPortMap(map);
    other.setComNumber(2);
    if (how == "held")
        QVERIFY(!other.open().has_value());
    if (how == "gone")
        QVERIFY(QFile::remove(device));

    child<QComboBox>(w.form, "PortComboBox")->setCurrentIndex(1);
    w.form->COMBoxClick();
    QCOMPARE(w.form->server().isPortOpen(), open);
    QCOMPARE(child<QComboBox>(w.form, "PortComboBox")->currentIndex(), open ? 1 : 0);
    QCOMPARE(w.form->server().portNumber(), open ? 2 : 0);
    if (notice.isEmpty())
        QVERIFY(w.notices.isEmpty());
    else
        QVERIFY2(w.notices.size() == 1 && w.notices[0].startsWith(notice),
                 qPrintable(w.notices.join('|')));
    // A held port names itself, its device and who most likely holds it.
    if (how == "held")
        QCOMPARE(w.notices[0],
                 notice + QStringLiteral("\n\nCOM2 (%1) is already in use \u2014 another "
                                         "copy of this program, or a terminal program "
                                         "such as minicom?")
                              .arg(device));

    // Picking the open port again changes nothing; "No Device" closes it.
    w.form->COMBoxClick();
    QCOMPARE(w.form->server().isPortOpen(), open);
    child<QComboBox>(w.form, "PortComboBox")->setCurrentIndex(0);
    w.form->COMBoxClick();
    QVERIFY(!w.form->server().isPortOpen());
    QCOMPARE(w.form->server().portNumber(), 0);
}

void TestMainWindow::portLostWhileOpen()
{
    auto pty = std::make_unique<Pty>();
    Window w(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n").arg(pty->slavePath()).toUtf8());
    QVERIFY(w.form->server().isPortOpen());
    QCOMPARE(child<QComboBox>(w.form, "PortComboBox")->currentIndex(), 1);
    // A request half collected when the line goes is dropped: the next line starts clean.
    QVERIFY(pty->writeAll(bytes({0x52, 0})));
    auto collected = [&] {
        int n = 0;
        w.form->server().link().call([&] { n = w.form->server().engine().rxCount(); });
        return n;
    };
    QTRY_COMPARE(collected(), 1);
    pty.reset(); // the line hangs up, as when an adapter is pulled out
    QTRY_VERIFY(!w.form->server().isPortOpen());
    // The link thread closes the line first; the window hears of it through a queued
    // event, which the wait above may have ended just before.
    QTRY_COMPARE(child<QComboBox>(w.form, "PortComboBox")->currentIndex(), 0);
    QTRY_COMPARE(w.notices.size(), 1);
    QVERIFY(w.notices[0].contains(" error raised, with message : "));
    QTRY_COMPARE(collected(), 0);
}

void TestMainWindow::repliesFlowWhileTheWindowIsBlocked()
{
    Pty pty;
    QTemporaryDir images;
    const QString image = writeFile(images.path(), "a.dsk", QByteArray(4 * 256, 'x'));
    Window w(QString("[Ports]\nCOM1=%1\n[COM]\nPort=1\n[Logging]\nLogFlag=1\nStatsFlag=1\n"
                     "[Disks]\nDisk0=%2\n")
                 .arg(pty.slavePath(), image)
                 .toUtf8());
    QVERIFY(w.form->server().isPortOpen());
    constexpr int kReads = 200;
    std::atomic<int> replies{0};
    std::thread client([&] {
        const QByteArray request = bytes({0x52, 0, 0, 0, 2});
        for (int i = 0; i < kReads; ++i) {
            QByteArray reply;
            if (::write(pty.masterFd(), request.constData(), 5) != 5)
                return;
            for (const QDeadlineTimer deadline(20000);
                 reply.size() < 259 && !deadline.hasExpired();) {
                reply += pty.readAvailable();
                if (reply.size() < 259)
                    QThread::usleep(1000);
            }
            if (reply != bytes({0}) + QByteArray(256, 'x') + bytes({0x78, 0}))
                return;
            ++replies;
        }
    });
    // This thread serves no events meanwhile: the link thread answers on its own.
    QElapsedTimer blocked;
    blocked.start();
    while (replies.load() < kReads && blocked.elapsed() < 20000)
        QThread::msleep(10);
    client.join();
    QCOMPARE(replies.load(), kReads);
    // The window catches up once it runs again.
    QTRY_COMPARE(child<ActivityLogView>(w.form, "MemoLog")->lineCount(), kReads);
    QTRY_COMPARE(
        child<QLineEdit>(w.form, QStringLiteral("StatisticsField%1").arg(Statistics::SectorsRead))
            ->text(),
        QString::number(kReads));
}

namespace {
// Counts the events that wake the window's thread: timers, repaints and queued calls.
class WakeUpCounter final : public QObject {
public:
    QStringList seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Timer:
        case QEvent::Paint:
        case QEvent::UpdateRequest:
        case QEvent::MetaCall:
            seen << QStringLiteral("%1 for %2 %3")
                        .arg(int(event->type()))
                        .arg(QString::fromLatin1(watched->metaObject()->className()),
                             watched->objectName());
            break;
        default:
            break;
        }
        return false;
    }
};
} // namespace

// A closed statistics panel is brought up to date seldom while requests come; as it opens
// it shows the newest texts at once, not those of a second ago.
void TestMainWindow::closedStatisticsCatchUpAsThePanelOpens()
{
    Window w;
    QVERIFY(!child<QCheckBox>(w.form, "CheckBoxStatistics")->isChecked());
    w.form->server().insertDisk(0, writeFile(w.dir.path(), "a.dsk", QByteArray(512, 1)));
    QSignalSpy handedOver(&w.form->server(), &Server::statisticsChanged);
    auto lastSectorsRead = [&] {
        return handedOver.isEmpty()
                   ? QString()
                   : handedOver.last().at(0).toStringList().value(Statistics::SectorsRead);
    };
    FakePort port;
    for (int n = 1; n <= 3; ++n) {
        port.deliver(w.form->server(), bytes({0x52, 0, 0, 0, 1}));
        QTRY_COMPARE(lastSectorsRead(), QString::number(n));
    }
    child<QCheckBox>(w.form, "CheckBoxStatistics")->setChecked(true);
    QCOMPARE(
        child<QLineEdit>(w.form, QStringLiteral("StatisticsField%1").arg(Statistics::SectorsRead))
            ->text(),
        QString("3"));
}

void TestMainWindow::idleWindowRests_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::newRow("both panels open, logging on")
        << QByteArray("[Logging]\nLogFlag=1\nStatsFlag=1\n");
    QTest::newRow("both panels closed") << QByteArray("[Logging]\nLogFlag=0\nStatsFlag=0\n");
}

// Once a read has been served and shown, the window comes to rest: its light goes out, the
// hand-overs stop, and then no timer fires and nothing repaints. A timer left running would
// keep waking the program on an idle CoCo.
void TestMainWindow::idleWindowRests()
{
    QFETCH(QByteArray, settings);
    Window w(settings);
    w.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
    w.form->server().insertDisk(0, writeFile(w.dir.path(), "a.dsk", QByteArray(512, 1)));
    FakePort port;
    port.deliver(w.form->server(), bytes({0x52, 0, 0, 0, 1}));
    // A closed panel's fields catch up too, a second later at most.
    QTRY_COMPARE(
        child<QLineEdit>(w.form, QStringLiteral("StatisticsField%1").arg(Statistics::SectorsRead))
            ->text(),
        QString("1"));
    QTRY_VERIFY(child<QLabel>(w.form->drive(0), "GreenLED")->isHidden());

    // What is still due (the slides, the window's placement, the last hand-over) may run
    // first; then a second and a half must pass without a single wake-up.
    WakeUpCounter counter;
    qApp->installEventFilter(&counter);
    bool rested = false;
    for (int tries = 0; tries < 8 && !rested; ++tries) {
        counter.seen.clear();
        QTest::qWait(1500);
        rested = counter.seen.isEmpty();
    }
    qApp->removeEventFilter(&counter);
    QVERIFY2(rested,
             qPrintable(QStringLiteral("%1 wake-ups, the first: ").arg(counter.seen.size()) +
                        counter.seen.mid(0, 5).join(QStringLiteral("; "))));
}

namespace {
// Drops one local file on the drive's slot, as a file manager does.
void dropFile(TVDrivePanel* panel, const QString& path)
{
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at = child<TClickArea>(panel, "InsertArea")->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<TClickArea>(panel, "InsertArea"), &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<TClickArea>(panel, "InsertArea"), &drop);
}
} // namespace

// A dropped image swaps the disk with the sounds, and fails with the box, as the dialog's.
void TestMainWindow::dropInsertsAsTheSlotDoes()
{
    QTemporaryDir images;
    const QString a = writeFile(images.path(), "a.dsk", QByteArray(512, 'a'));
    const QString b = writeFile(images.path(), "b.dsk", QByteArray(512, 'b'));
    Window w(QString("[Disks]\nDisk0=%1\nDisk1=%2\n").arg(a, b).toUtf8());
    w.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
    TVDrivePanel* one = w.form->drive(1);
    QTRY_COMPARE(child<QLabel>(one, "FileNameLabel")->text(), QStringLiteral("b.dsk"));

    test::SoundRecorder sounds;
    const QString c = writeFile(images.path(), "c.dsk", QByteArray(512, 'c'));
    dropFile(one, c);
    QCOMPARE(w.form->server().diskPath(1), c);
    QTRY_COMPARE(child<QLabel>(one, "FileNameLabel")->text(), QStringLiteral("c.dsk"));
    QCOMPARE(sounds.started(), QStringList({"start EJECT", "start INSERT"}));

    // Drive 0 holds a.dsk: drive 1 lets c.dsk go and cannot take a.dsk.
    sounds.events.clear();
    dropFile(one, a);
    QCOMPARE(w.form->server().diskPath(1), QString());
    QTRY_COMPARE(w.notices.size(), 1);
    QCOMPARE(w.notices[0], QString("Cannot create file \"%1\". The file is in use by another "
                                   "program or by another drive.")
                               .arg(a));
    QVERIFY(child<QLabel>(one, "FaceImage")->isHidden());
    QCOMPARE(sounds.started(), QStringList({"start EJECT"}));
    QCOMPARE(readFile(a), QByteArray(512, 'a'));
}

// The menu's switch reaches the drive; the tab shows it; the exit saves it.
void TestMainWindow::writeProtectFromTheMenu()
{
    QTemporaryDir images;
    const QString a = writeFile(images.path(), "a.dsk", QByteArray(512, 'a'));
    Window w(QString("[Disks]\nDisk2=%1\nProtect2=1\n").arg(a).toUtf8());
    TVDrivePanel* two = w.form->drive(2);
    QTRY_VERIFY(!child<QLabel>(two, "WriteProtectTab")->isHidden());

    auto* protect = child<QMenu>(two, "DriveMenu")->findChild<QAction*>("WriteProtectAction");
    QVERIFY(protect);
    QVERIFY(protect->isChecked());
    protect->trigger(); // unchecks it
    QTRY_VERIFY(child<QLabel>(two, "WriteProtectTab")->isHidden());
    QVERIFY(!w.form->server().writeProtect(2));
    w.form.reset(); // writes the file
    QVERIFY(readFile(w.ini).contains("Protect2=0"));
}

// The slot's dialog opens in the library folder (made for it) with every kind of image and
// "All files"; a chosen image goes in, a zip archive is refused in plain words.
void TestMainWindow::insertDialogOpensInTheLibrary_data()
{
    QTest::addColumn<QString>("chosen");      // the file picked in the dialog
    QTest::addColumn<QStringList>("members"); // of a zip archive made for it
    QTest::addColumn<QString>("pick");        // the image picked of several
    QTest::addColumn<QString>("inserted");    // "": none; "chosen": the file; else a library name
    QTest::newRow("image") << "game.dsk" << QStringList() << ""
                           << "chosen";
    QTest::newRow("other name") << "game.img" << QStringList() << ""
                                << "chosen";
    QTest::newRow("zip of one image")
        << "game.zip" << QStringList{"GAME/game.dsk", "readme.txt"} << ""
        << "game.dsk";
    QTest::newRow("zip in capitals") << "GAME.ZIP" << QStringList{"GAME.DSK"} << ""
                                     << "GAME.DSK";
    QTest::newRow("zip of two, one picked")
        << "set.zip" << QStringList{"disk1.dsk", "disk2.os9"} << "disk2.os9"
        << "disk2.os9";
    QTest::newRow("zip of two, none picked")
        << "set.zip" << QStringList{"disk1.dsk", "disk2.os9"} << ""
        << "";
    QTest::newRow("zip without an image") << "notes.zip" << QStringList{"readme.txt"} << ""
                                          << "";
    QTest::newRow("cancelled") << "" << QStringList() << ""
                               << "";
}

void TestMainWindow::insertDialogOpensInTheLibrary()
{
    QFETCH(QString, chosen);
    QFETCH(QStringList, members);
    QFETCH(QString, pick);
    QFETCH(QString, inserted);
    QTemporaryDir downloads;
    Window w;
    QVERIFY(!QFileInfo::exists(w.library));
    if (!members.isEmpty()) {
        QList<test::ZipEntry> entries;
        for (const QString& m : members)
            entries << test::ZipEntry{m.toUtf8(), QByteArray(512, m.at(m.size() - 5).toLatin1())};
        w.dialogs.chosen = downloads.path() + "/" + chosen;
        QVERIFY(test::makeZip(w.dialogs.chosen, entries));
    } else if (!chosen.isEmpty()) {
        w.dialogs.chosen = writeFile(downloads.path(), chosen, QByteArray(512, 'g'));
    }
    w.dialogs.chosenItem = pick;
    w.form->drive(0)->pressSlot();

    QCOMPARE(w.dialogs.dialogs,
             QStringList{"Select Image for Drive 0 | Disk images (*.dsk *.os9 *.vdk *.jvc *.zip);"
                         "DSK Image (*.dsk);OS9 Image (*.os9);All files (*)"});
    QCOMPARE(w.dialogs.folders, QStringList{w.library});
    QVERIFY(QFileInfo(w.library).isDir());
    const QString expected = inserted == "chosen" ? w.dialogs.chosen
                             : inserted.isEmpty() ? QString()
                                                  : w.library + "/" + inserted;
    QCOMPARE(w.form->server().diskPath(0), expected);
    // Several images: the operator is asked which, naming them all.
    const qsizetype images = members.filter(QRegularExpression("\\.(dsk|os9|DSK)$")).size();
    QCOMPARE(w.dialogs.choices.size(), images > 1 ? 1 : 0);
    // An archive without an image says so; nothing else opens a box.
    QCOMPARE(w.notices.size(), chosen == "notes.zip" ? 1 : 0);
    // Several images are offered as a set (not taken here: no name is typed).
    QCOMPARE(w.dialogs.asked.size(), images > 1 ? 1 : 0);

    // A dropped archive goes in alike.
    if (!members.isEmpty() && !inserted.isEmpty()) {
        w.form->server().ejectDisk(0);
        dropFile(w.form->drive(1), w.dialogs.chosen);
        QCOMPARE(w.form->server().diskPath(1), expected);
    }
}

// "New disk…" puts a bare name into the library (made for it) and a path where it says.
void TestMainWindow::newDiskWithABareNameGoesToTheLibrary_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("where"); // "library" or "elsewhere"
    QTest::newRow("bare name") << "blank.dsk"
                               << "library";
    QTest::newRow("bare name with spaces") << "my games.dsk"
                                           << "library";
    QTest::newRow("absolute path") << "ELSEWHERE/blank.dsk"
                                   << "elsewhere";
}

void TestMainWindow::newDiskWithABareNameGoesToTheLibrary()
{
    QFETCH(QString, typed);
    QFETCH(QString, where);
    QTemporaryDir elsewhere;
    Window w;
    typed.replace("ELSEWHERE", elsewhere.path());
    const QString name = QFileInfo(typed).fileName();
    const QString expected = (where == "library" ? w.library : elsewhere.path()) + "/" + name;

    QVERIFY(w.form->drive(2)->makeNewDisk(typed, NewDiskFormat::DiskBasic));
    QCOMPARE(w.form->server().diskPath(2), expected);
    QCOMPARE(readFile(expected), makeBlankDiskBasic());
    QCOMPARE(QFileInfo::exists(w.library + "/" + name), where == "library");
    QCOMPARE(w.notices, QStringList());
}

// "Insert from library" lists the library's images newest first (not hidden uploads on
// their way in), is disabled while there is none, and swaps the chosen one in.
void TestMainWindow::insertFromLibraryNewestFirst()
{
    QTemporaryDir images;
    const QString loaded = writeFile(images.path(), "loaded.dsk", QByteArray(512, 'l'));
    Window w(QString("[Disks]\nDisk1=%1\n").arg(loaded).toUtf8());
    TVDrivePanel* one = w.form->drive(1);
    auto* fromLibrary =
        child<QMenu>(one, "DriveMenu")->findChild<QAction*>("InsertFromLibraryAction");
    QVERIFY(fromLibrary);
    auto* libraryMenu = child<QMenu>(one, "LibraryMenu");
    one->updateLibraryMenu(); // no folder yet
    QVERIFY(!fromLibrary->isEnabled());
    QVERIFY(!QFileInfo::exists(w.library)); // listing makes no folder
    QVERIFY(QDir().mkpath(w.library));
    one->updateLibraryMenu(); // an empty folder
    QVERIFY(!fromLibrary->isEnabled());

    // Written in this order, with these ages in seconds.
    const QList<std::pair<QString, int>> files{
        {"middle.dsk", 200}, {"old & tried.dsk", 300}, {"newest.os9", 100}, {".upload", 0}};
    const QDateTime now = QDateTime::currentDateTime();
    for (const auto& [name, age] : files) {
        QFile file(writeFile(w.library, name, QByteArray(512, name[0].toLatin1())));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(now.addSecs(-age), QFileDevice::FileModificationTime));
    }
    child<QMenu>(one, "DriveMenu")->popup(one->mapToGlobal(QPoint(0, 0)));
    QTRY_VERIFY(child<QMenu>(one, "DriveMenu")->isVisible());
    QVERIFY(fromLibrary->isEnabled());
    QStringList texts;
    for (QAction* action : libraryMenu->actions())
        texts << action->text();
    QCOMPARE(texts, QStringList({"newest.os9", "middle.dsk", "old && tried.dsk"}));
    child<QMenu>(one, "DriveMenu")->close();

    libraryMenu->actions().at(1)->trigger();
    QCOMPARE(w.form->server().diskPath(1),
             QFileInfo(w.library + "/middle.dsk").canonicalFilePath());
    QTRY_COMPARE(child<QLabel>(one, "FileNameLabel")->text(), QStringLiteral("middle.dsk"));
    QCOMPARE(readFile(loaded), QByteArray(512, 'l'));

    // An image that went meanwhile is said so; the drive keeps its disk.
    QVERIFY(QFile::remove(w.library + "/newest.os9"));
    libraryMenu->actions().at(0)->trigger();
    QCOMPARE(w.notices, QStringList{"No image of that name"});
    QCOMPARE(w.form->server().diskPath(1),
             QFileInfo(w.library + "/middle.dsk").canonicalFilePath());
}

// "Disk sets" in the drive menu: a set loads with one choice, "Next disk" steps through a
// drive's sequence and goes round after the last, the drives are saved as a set, a set
// with an image that went says what it could not do, and a zip's disks become a set.
void TestMainWindow::diskSetsInTheDriveMenu()
{
    Window w;
    QVERIFY(QDir().mkpath(w.library));
    for (const char* name : {"boot.dsk", "g1.dsk", "g2.dsk", "g3.dsk"})
        writeFile(w.library, name, QByteArray(512, name[1]));
    writeFile(w.library, "game.set", "drive 0 = boot.dsk\ndrive 2 = g1.dsk, g2.dsk, g3.dsk\n");
    writeFile(w.library, "broken.set", "drive 1 = gone.dsk\n");
    TVDrivePanel* two = w.form->drive(2);
    auto* menu = child<QMenu>(two, "DiskSetsMenu");
    auto* next = child<QMenu>(two, "DriveMenu")->findChild<QAction*>("NextDiskAction");
    QVERIFY(next);
    two->updateSetsMenu();
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << action->text();
    QCOMPARE(texts, QStringList({"broken", "game", "", "Save the drives as a set\u2026"}));
    QVERIFY(!next->isVisible());

    menu->actions().at(1)->trigger();
    const auto inLibrary = [&](const char* name) {
        return QFileInfo(w.library + "/" + name).canonicalFilePath();
    };
    QCOMPARE(w.form->server().diskPath(0), inLibrary("boot.dsk"));
    QCOMPARE(w.form->server().diskPath(2), inLibrary("g1.dsk"));
    QCOMPARE(w.notices, QStringList());
    for (const char* expected : {"g2.dsk", "g3.dsk", "g1.dsk"}) {
        two->updateSetsMenu();
        QVERIFY(next->isVisible());
        next->trigger();
        QCOMPARE(w.form->server().diskPath(2), inLibrary(expected));
    }
    two->updateSetsMenu();
    QCOMPARE(next->text(), "Next disk (1 of 3)");
    w.form->drive(0)->updateSetsMenu();
    QVERIFY(!child<QMenu>(w.form->drive(0), "DriveMenu")
                 ->findChild<QAction*>("NextDiskAction")
                 ->isVisible());

    w.dialogs.typedText = "mine";
    two->findChild<QAction*>("SaveSetAction")->trigger();
    QCOMPARE(w.dialogs.asked, QStringList{"Disk sets | Save the drives as the set: | "});
    QVERIFY(readFile(w.library + "/mine.set")
                .endsWith("\ndrive 0 = boot.dsk\ndrive 2 = g1.dsk, g2.dsk, g3.dsk\n"));

    menu->actions().at(0)->trigger(); // broken
    QCOMPARE(w.notices, QStringList{"The set \u201cbroken\u201d:\nNot in the library: gone.dsk\n"
                                    "Drive 1 keeps its disk: None of its images is in the "
                                    "library (gone.dsk)"});
    QCOMPARE(w.form->server().diskPath(1), QString());

    // A zip of several disks: one goes in, and the set is offered in their order.
    QTemporaryDir downloads;
    w.dialogs.chosen = downloads.path() + "/Quest.zip";
    QVERIFY(makeZip(w.dialogs.chosen,
                    {{"Disk 10.dsk", QByteArray(512, 't')}, {"Disk 2.dsk", QByteArray(512, 'w')}}));
    w.dialogs.chosenItem = "Disk 2.dsk";
    w.dialogs.typedText = "Quest";
    w.form->drive(1)->pressSlot();
    QCOMPARE(w.form->server().diskPath(1), inLibrary("Disk 2.dsk"));
    QCOMPARE(w.dialogs.asked.last(),
             "Disk sets | These 2 disks came together. Save them as a set named: | Quest");
    QVERIFY(readFile(w.library + "/Quest.set").endsWith("\ndrive 0 = Disk 2.dsk, Disk 10.dsk\n"));
}

namespace {

// A control as the Tab order tables name it: drives by number, the rest by object name.
QString focusName(QWidget* w)
{
    if (auto* panel = qobject_cast<TVDrivePanel*>(w))
        return "Drive" + child<QLabel>(panel, "DriveNumLabel")->text();
    return w ? w->objectName() : QString("(none)");
}

// Every stop of the Tab chain from the current focus until it comes back round.
QStringList tabStops(Qt::Key key)
{
    QStringList stops;
    QWidget* first = QApplication::focusWidget();
    do {
        stops << focusName(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), key,
                        key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    } while (QApplication::focusWidget() != first && stops.size() < 40);
    return stops;
}

} // namespace

// Tab goes over what the window shows: down the drives, over the controls beside them,
// and into a panel's controls only while it is open (again after it closed and opened).
void TestMainWindow::tabOrder_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<bool>("statistics");
    QTest::addColumn<bool>("reopen"); // closed and opened again first
    QTest::addColumn<QStringList>("stops");
    const QStringList closed{"Drive3",   "Drive2",          "Drive1",       "Drive0",
                             "CoCoType", "CheckBoxLogging", "PortComboBox", "CheckBoxStatistics"};
    const QStringList log{"MemoLog", "ClearLogButton", "CopyLogButton"};
    QStringList fields;
    for (int f = 0; f < 10; ++f)
        fields << QString("StatisticsField%1").arg(f);
    QTest::newRow("both closed") << false << false << false << closed;
    QTest::newRow("log open") << true << false << false << closed + log;
    QTest::newRow("statistics open") << false << true << false << closed + fields;
    QTest::newRow("both open") << true << true << false << closed + log + fields;
    QTest::newRow("both closed after they were open") << false << false << true << closed;
    QTest::newRow("both open again") << true << true << true << closed + log + fields;
}

void TestMainWindow::tabOrder()
{
    QFETCH(bool, log);
    QFETCH(bool, statistics);
    QFETCH(bool, reopen);
    QFETCH(QStringList, stops);
    Window w;
    auto slideTo = [&](bool logOpen, bool statisticsOpen) {
        child<QCheckBox>(w.form, "CheckBoxLogging")->setChecked(logOpen);
        child<QCheckBox>(w.form, "CheckBoxStatistics")->setChecked(statisticsOpen);
        w.slide(*child<QTimer>(w.form, "LoggingTimerEffects"), &THXForm::LoggingTimerEffectsTimer);
        w.slide(*child<QTimer>(w.form, "StatisticsTimerEffects"),
                &THXForm::StatisticsTimerEffectsTimer);
    };
    if (reopen) {
        slideTo(true, true);
        slideTo(false, false);
    }
    slideTo(log, statistics);
    w.form->show();
    QVERIFY(QTest::qWaitForWindowActive(w.form.get()));

    // The first stop has the focus when the window opens.
    QCOMPARE(focusName(QApplication::focusWidget()), QString("Drive3"));
    QCOMPARE(tabStops(Qt::Key_Tab), stops);
    // The log shows that it has the focus by a frame round it.
    auto* logMark = child<QFocusFrame>(w.form, "LogFocusMark");
    QVERIFY(!logMark->isVisible());
    if (log) {
        child<ActivityLogView>(w.form, "MemoLog")->setFocus(Qt::TabFocusReason);
        QVERIFY(logMark->isVisible());
        QCOMPARE(logMark->widget(), child<QWidget>(w.form, "MemoLog"));
        QVERIFY(logMark->geometry().contains(child<QWidget>(w.form, "MemoLog")->geometry()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(!logMark->isVisible());
        w.form->drive(3)->setFocus(Qt::TabFocusReason);
    }
    QStringList back{stops.first()};
    for (auto it = stops.crbegin(); it != stops.crend() - 1; ++it)
        back << *it;
    QCOMPARE(tabStops(Qt::Key_Backtab), back);
    // What Tab does not reach, a screen reader does not find either.
    const auto hidden =
        !log ? QStringList{"MemoLog", "ClearLogButton", "CopyLogButton"} : QStringList{};
    for (const QString& name : hidden)
        QVERIFY(
            QAccessible::queryAccessibleInterface(child<QWidget>(w.form, name))->state().invisible);
}

// With the keyboard alone: Tab to a drive, Return inserts through the file dialog, Delete
// ejects, and the menu key's menu protects the disk.
void TestMainWindow::drivesByKeyboard()
{
    QTemporaryDir images;
    const QString image = writeFile(images.path(), "system.dsk", QByteArray(512, 's'));
    Window w;
    w.dialogs.chosen = image;
    w.form->show();
    QVERIFY(QTest::qWaitForWindowActive(w.form.get()));
    test::SoundRecorder sounds;
    TVDrivePanel* zero = w.form->drive(0);
    w.form->drive(1)->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), zero);
    QVERIFY(child<QWidget>(zero, "FocusMark")->isVisible());

    QTest::keyClick(zero, Qt::Key_Return);
    QCOMPARE(w.dialogs.dialogs,
             QStringList{"Select Image for Drive 0 | " + TVDrive::imageFilters().join(u';')});
    QCOMPARE(w.form->server().diskPath(0), image);
    QAccessibleInterface* drive = QAccessible::queryAccessibleInterface(zero);
    QTRY_COMPARE(drive->text(QAccessible::Name), QStringLiteral("Drive 0 \u2014 system.dsk"));
    QTest::keyClick(zero, Qt::Key_Return); // a disk is in: nothing, as the click
    QCOMPARE(w.dialogs.dialogs.size(), 1);

    QTest::keyClick(zero, Qt::Key_Menu);
    auto* menu = child<QMenu>(zero, "DriveMenu");
    QTRY_VERIFY(menu->isVisible());
    menu->findChild<QAction*>("WriteProtectAction")->trigger();
    menu->close();
    QTRY_VERIFY(w.form->server().writeProtect(0));
    QTRY_COMPARE(drive->text(QAccessible::Name),
                 QStringLiteral("Drive 0 \u2014 system.dsk (write-protected)"));

    QTest::keyClick(zero, Qt::Key_Delete);
    QCOMPARE(w.form->server().diskPath(0), QString());
    QTRY_COMPARE(drive->text(QAccessible::Name), QStringLiteral("Drive 0 \u2014 empty"));
}

namespace {

void collectUnnamed(QAccessibleInterface* iface, const QString& path, QStringList& unnamed,
                    int depth = 0)
{
    if (!iface || iface->state().invisible || depth > 12)
        return;
    const QString here = path + "/" + iface->object()->objectName() + "(" +
                         QString::number(int(iface->role()), 16) + ")";
    if (iface->text(QAccessible::Name).isEmpty() &&
        QList<QAccessible::Role>{QAccessible::Client, QAccessible::Graphic, QAccessible::Pane,
                                 QAccessible::Grouping, QAccessible::Button,
                                 QAccessible::EditableText}
            .contains(iface->role()))
        unnamed << here;
    for (int i = 0; i < iface->childCount(); ++i)
        collectUnnamed(iface->child(i), here, unnamed, depth + 1);
}

} // namespace

// A screen reader hears names: the drives with their disks, the machine type with its
// caption, the statistics with their labels, and no unnamed filler or picture.
void TestMainWindow::screenReaderTree()
{
    Window w;
    child<QCheckBox>(w.form, "CheckBoxLogging")->setChecked(true);
    child<QCheckBox>(w.form, "CheckBoxStatistics")->setChecked(true);
    w.slide(*child<QTimer>(w.form, "LoggingTimerEffects"), &THXForm::LoggingTimerEffectsTimer);
    w.slide(*child<QTimer>(w.form, "StatisticsTimerEffects"),
            &THXForm::StatisticsTimerEffectsTimer);
    w.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
    auto a11y = [](QObject* o) { return QAccessible::queryAccessibleInterface(o); };

    QStringList unnamed;
    collectUnnamed(a11y(w.form.get()), QString(), unnamed);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));

    QAccessibleInterface* drives = a11y(child<QWidget>(w.form, "DrivePanel"));
    QCOMPARE(drives->role(), QAccessible::Grouping);
    QCOMPARE(drives->childCount(), 4);
    QCOMPARE(drives->child(0)->text(QAccessible::Name), QStringLiteral("Drive 3 \u2014 empty"));
    QCOMPARE(drives->child(3)->text(QAccessible::Name), QStringLiteral("Drive 0 \u2014 empty"));
    QCOMPARE(drives->child(3)->text(QAccessible::Description), QString("Lights off"));

    auto* machine = child<QToolButton>(w.form, "CoCoType");
    QCOMPARE(a11y(machine)->text(QAccessible::Name), machine->text());
    QCOMPARE(a11y(machine)->role(), QAccessible::Button);
    QCOMPARE(a11y(child<QLabel>(w.form, "Image1"))->text(QAccessible::Name),
             QString("Halvex Server"));

    QLineEdit* sectorsRead = child<QLineEdit>(w.form, "StatisticsField2");
    QAccessibleInterface* field = a11y(sectorsRead);
    QCOMPARE(field->text(QAccessible::Name), QString("Sectors Read:"));
    QCOMPARE(field->text(QAccessible::Value), QString("0"));
    QVERIFY(field->state().readOnly);
    const auto labelled = field->relations(QAccessible::Label);
    QCOMPARE(labelled.size(), 2); // its row's label, and the group box
    QCOMPARE(labelled[0].first->text(QAccessible::Name), QString("Sectors Read:"));
    QCOMPARE(labelled[1].first->text(QAccessible::Name), QString("Statistics"));

    QAccessibleInterface* log = a11y(child<ActivityLogView>(w.form, "MemoLog"));
    QCOMPARE(log->role(), QAccessible::EditableText);
    QCOMPARE(log->text(QAccessible::Name), QString("Activity log"));
    QVERIFY(log->state().readOnly && log->state().multiLine && log->state().focusable);
    QVERIFY(log->textInterface());
}

// The log reads as text: its lines joined by line breaks, by line or word or character,
// also after it was cleared and filled again.
void TestMainWindow::logAsText()
{
    Window w;
    auto* view = child<ActivityLogView>(w.form, "MemoLog");
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(view)->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 0);
    QCOMPARE(text->text(0, 10), QString());
    view->appendLines({"12:00:01 OP_INIT", QStringLiteral("caf\u00e9 au lait"), "", "end"});
    const QString all = QStringLiteral("12:00:01 OP_INIT\ncaf\u00e9 au lait\n\nend");
    QCOMPARE(text->characterCount(), all.size());
    QCOMPARE(text->text(0, text->characterCount()), all);
    QCOMPARE(text->text(9, 23), all.mid(9, 14));
    int start = 0, end = 0;
    QCOMPARE(text->textAtOffset(20, QAccessible::LineBoundary, &start, &end),
             QStringLiteral("caf\u00e9 au lait"));
    QCOMPARE(start, 17);
    QCOMPARE(end, 29);
    QCOMPARE(text->textAfterOffset(20, QAccessible::LineBoundary, &start, &end), QString());
    QCOMPARE(start, 30);
    QCOMPARE(text->textAfterOffset(30, QAccessible::LineBoundary, &start, &end), QString("end"));
    QCOMPARE(start, 31);
    QCOMPARE(text->textBeforeOffset(20, QAccessible::LineBoundary, &start, &end),
             QString("12:00:01 OP_INIT"));
    QCOMPARE(text->textAtOffset(22, QAccessible::WordBoundary, &start, &end), QString("au"));
    QCOMPARE(text->textAtOffset(16, QAccessible::CharBoundary, &start, &end), QString("\n"));
    QCOMPARE(text->textAfterOffset(34, QAccessible::LineBoundary, &start, &end), QString());
    QCOMPARE(start, -1);

    view->clear();
    QCOMPARE(text->characterCount(), 0);
    view->appendLines({"one", "two", "three", "four", "five"});
    QCOMPARE(text->text(0, text->characterCount()), QString("one\ntwo\nthree\nfour\nfive"));
}

// A saved position is kept while the window's top edge lies on a screen; on a screen that
// is gone, the window opens centred on the primary screen.
void TestMainWindow::placeOnScreens_data()
{
    QTest::addColumn<QPoint>("saved");
    QTest::addColumn<QList<QRect>>("screens");
    QTest::addColumn<QPoint>("placed");
    const QRect laptop(0, 0, 1366, 768);
    const QRect dock(1366, 0, 1920, 1080);
    const QRect left(-1920, 0, 1920, 1080);
    // Centred: ((1366 - 434) / 2, (768 - 30 - 289) / 2) in an area without a 30 pixel panel.
    const QPoint centre(466, 30 + 224);
    using R = QList<QRect>;
    QTest::newRow("default on the laptop") << QPoint(30, 30) << R{laptop} << QPoint(30, 30);
    QTest::newRow("on the docked screen")
        << QPoint(2000, 300) << R{laptop, dock} << QPoint(2000, 300);
    QTest::newRow("docked screen gone") << QPoint(2000, 300) << R{laptop} << centre;
    QTest::newRow("screen on the left gone") << QPoint(-1500, 100) << R{laptop} << centre;
    QTest::newRow("screen on the left there")
        << QPoint(-1500, 100) << R{left, laptop} << QPoint(-1500, 100);
    QTest::newRow("partly off, title bar seen")
        << QPoint(1200, 700) << R{laptop} << QPoint(1200, 700);
    QTest::newRow("only a sliver of the title bar") << QPoint(1340, 100) << R{laptop} << centre;
    QTest::newRow("above the top edge") << QPoint(30, -100) << R{laptop} << centre;
    QTest::newRow("no screens at all") << QPoint(30, 30) << R{} << centre;
}

void TestMainWindow::placeOnScreens()
{
    QFETCH(QPoint, saved);
    QFETCH(QList<QRect>, screens);
    QFETCH(QPoint, placed);
    const QRect primaryAvailable(0, 30, 1366, 738);
    QCOMPARE(halvex::placeOnScreens(saved, QSize(434, 289), screens, primaryAvailable), placed);
}

// The settings name a position on a screen this machine no longer has: the window opens
// centred on the primary screen, and that is the position saved at exit.
void TestMainWindow::savedPositionOnALostScreen()
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint centre =
        available.topLeft() + QPoint((available.width() - 434) / 2, (available.height() - 289) / 2);
    for (const QByteArray& position :
         {QByteArray("Top=200\nLeft=5000\n"), QByteArray("Top=-3000\nLeft=30\n")}) {
        Window w("[Position]\n" + position);
        QCOMPARE(w.form->pos(), centre);
        w.form.reset();
        const QByteArray ini = readFile(w.ini);
        QVERIFY2(ini.contains("Left=" + QByteArray::number(centre.x())), ini.constData());
        QVERIFY2(ini.contains("Top=" + QByteArray::number(centre.y())), ini.constData());
    }
    Window kept("[Position]\nTop=40\nLeft=50\n");
    QCOMPARE(kept.form->pos(), QPoint(50, 40));
}

QTEST_MAIN(TestMainWindow)
// What the control API changes shows in the window at once: the inserted disk's face,
// name and sound, the machine type and the logging box.
void TestMainWindow::remoteChangesShow()
{
    QTemporaryDir library;
    writeFile(library.path(), "game.dsk", QByteArray(512, 'g'));
    Window w(QString("[Control]\nListen=127.0.0.1:0\n[Library]\nFolder=%1\n")
                 .arg(library.path())
                 .toUtf8());
    w.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.form.get()));
    ControlApi api(w.form->server());
    QCOMPARE(api.start(), QString());
    const std::string key = readFile(w.dir.path() + "/halvex/control-key").trimmed().toStdString();
    const auto post = [&](const std::string& path, const std::string& body) {
        return std::async(std::launch::async, [=, port = api.port()] {
            httplib::Client c("127.0.0.1", port);
            c.set_bearer_token_auth(key);
            c.set_read_timeout(20, 0);
            auto r = c.Post("/api/v1" + path, body, "application/json");
            return r ? r->status : -1;
        });
    };
    test::SoundRecorder sounds;
    auto insert = post("/drives/2/insert", R"({"image": "game.dsk"})");
    QTRY_VERIFY_WITH_TIMEOUT(insert.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             20000);
    QCOMPARE(insert.get(), 200);
    TVDrivePanel* two = w.form->drive(2);
    QTRY_COMPARE(child<QLabel>(two, "FileNameLabel")->text(), QStringLiteral("game.dsk"));
    QVERIFY(!child<QLabel>(two, "FaceImage")->isHidden());
    QTRY_COMPARE(sounds.started(), QStringList({"start INSERT"}));

    auto machine = post("/machine", R"({"machine": 1})");
    QTRY_VERIFY_WITH_TIMEOUT(machine.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             20000);
    QCOMPARE(machine.get(), 200);
    QVERIFY(child<QToolButton>(w.form.get(), "CoCoType")->text().startsWith("CoCo 1"));
    auto logging = post("/logging", R"({"on": true})");
    QTRY_VERIFY_WITH_TIMEOUT(logging.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             20000);
    QCOMPARE(logging.get(), 200);
    QVERIFY(child<QCheckBox>(w.form.get(), "CheckBoxLogging")->isChecked());
    api.stop();
}

#include "tst_mainwindow.moc"
