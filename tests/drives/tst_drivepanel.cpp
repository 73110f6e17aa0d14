/*
 * Tests the drive panel as a picture, as a control and as the display of a drive. Some tests use
 * the panel alone and call its setters, others use PanelRig, where a click travels from the
 * panel's signal to the drive and the drive then changes the panel. Child widgets are looked up by
 * object name, so those names are part of what is tested. Recorded sounds and dialogs stand in for
 * real ones where a test must not block or make noise. The temporary folder and its image are
 * shared, and tests that create further images there remove old ones first.
 */
#include "Children.h"
#include "Fakes.h"
#include "SoundRecorder.h"
#include "drives/VirtualDrive.h"
#include "drives/gui/DrivePanel.h"
#include "platform/NativePath.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

using namespace halvex;

namespace {

// A panel and a drive that shows on it, with the clicks wired as the main window does.
struct PanelRig {
    // The panel is declared first because the drive keeps working with its address. Members are
    // destroyed in reverse order, so the panel outlives the drive.
    TVDrivePanel panel;
    TVDrive drive{&panel};
    // Takes effect only after a test passes it to setDialogs. The tests of the real file dialog
    // and message box leave it out on purpose.
    test::RecordingDialogs dialogs;
    PanelRig()
    {
        QObject::connect(&panel, &TVDrivePanel::insertClicked, [this] { drive.InsertAreaClick(); });
        QObject::connect(&panel, &TVDrivePanel::ejectClicked, [this] { drive.EjectDisk(); });
    }
};

} // namespace

// One temporary folder serves the whole run. Panels and drives are made afresh in each test, so
// lights, timers and signals do not carry over.
class TestDrivePanel : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString image_; // a 10-sector image

    // Only puts a name together. Whether the file exists depends on the test, and some rely on a
    // name that does not.
    QString path(const QString& name) const { return dir_.filePath(name); }
    static QWidget* part(TVDrivePanel& panel, const QString& name)
    {
        // Searches direct children only, so nothing nested deeper can answer to the name. The
        // result is null if there is no such part, and the caller checks that.
        return panel.findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    }
    // Asks for isHidden and not isVisible, because many tests never show the panel. A child of a
    // panel that is not shown is not visible even when its light is on, while isHidden tells
    // whether the light itself was switched off.
    static bool lit(const QLabel* led) { return !led->isHidden(); }

private slots:
    void initTestCase();

    void composition_data();
    void composition();
    void childrenOrderIsZOrder();
    void emptyAndLoaded();
    void longFileNameIsCutOffAtTheRight();

    void readBurstKeepsGreenLit();
    void writeSwitchesToRedAtOnce();
    void insertLightsGreen_data();
    void insertLightsGreen();
    void zeroOrLessKeepsLEDLit_data();
    void zeroOrLessKeepsLEDLit();
    void ejectLeavesLEDToItsTimer();

    void clicks_data();
    void clicks();
    void fileDialog();
    void messageBox();

    void writeProtectTab();
    void menu_data();
    void menu();
    void drop_data();
    void drop();

    void keys_data();
    void keys();
    void focusMark();
    void hintNamesTheImage();
    void screenReader_data();
    void screenReader();
    void screenReaderActions();
};

// Runs once before the tests and their data functions, which matters for drop_data: it builds its
// rows from image_.
void TestDrivePanel::initTestCase()
{
    QVERIFY(dir_.isValid());
    image_ = path(QStringLiteral("GAMES.DSK"));
    QFile f(image_);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Ten sectors of 256 bytes. The read test uses sectors 0 to 9, so it depends on this size. The
    // file is closed when f goes out of scope.
    f.write(QByteArray(2560, '\x5a'));
}

void TestDrivePanel::composition_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry"); // width -1: sizes itself to its text
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("hint");

    QTest::newRow("DriveImage") << "DriveImage" << QRect(0, 0, 237, 68) << true << "";
    QTest::newRow("FaceImage") << "FaceImage" << QRect(37, 15, 162, 39) << false << "";
    QTest::newRow("GreenLED") << "GreenLED" << QRect(110, 45, 8, 4) << false << "";
    // Both lights share one place, so only one of them may be shown at a time. Hiding the other
    // one is the panel's job.
    QTest::newRow("RedLED") << "RedLED" << QRect(110, 45, 8, 4) << false << "";
    QTest::newRow("WriteProtectTab") << "WriteProtectTab" << QRect(179, 15, 12, 11) << false << "";
    QTest::newRow("FileNameLabel") << "FileNameLabel" << QRect(63, 18, 108, 12) << false << "";
    QTest::newRow("DriveNumLabel") << "DriveNumLabel" << QRect(14, 18, -1, -1) << true << "";
    QTest::newRow("InsertArea") << "InsertArea" << QRect(40, 18, 158, 16) << true
                                << "Click here to insert a new disk";
    QTest::newRow("EjectArea") << "EjectArea" << QRect(59, 42, 16, 11) << true
                               << "Click here to eject the disk";
}

void TestDrivePanel::composition()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(bool, shown);
    QFETCH(QString, hint);

    TVDrivePanel panel;
    QCOMPARE(panel.size(), QSize(237, 68));
    // Equal minimum and maximum sizes mean that no layout can stretch the panel, so fixed
    // coordinates stay valid.
    QCOMPARE(panel.minimumSize(), panel.maximumSize());
    QWidget* w = part(panel, name);
    QVERIFY(w);
    QCOMPARE(w->pos(), geometry.topLeft());
    // The drive number follows its font, so its size is compared with what the label asks for and
    // not with fixed numbers.
    if (geometry.width() >= 0)
        QCOMPARE(w->size(), geometry.size());
    else
        QCOMPARE(w->size(), w->sizeHint());
    // These are the states of a fresh panel with no disk: the drive, its number and the two click
    // areas are there, while the disk face, its name, the tab and both lights are hidden.
    QCOMPARE(!w->isHidden(), shown);
    QCOMPARE(w->toolTip(), hint);
    // Limited to the two names that end in "Image". A picture that failed to load would give an
    // empty pixmap, even though the label has the right size.
    if (auto* picture = qobject_cast<QLabel*>(w); picture && name.endsWith("Image")) {
        QCOMPARE(picture->pixmap().size(), geometry.size()); // decoded, and sized by it
    }
}

void TestDrivePanel::childrenOrderIsZOrder()
{
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    QStringList order;
    // Qt keeps children in the order they were made and stacks later widgets above earlier ones,
    // so this list is also the order from back to front. Creating a part at another place in the
    // constructor can change who gets the mouse.
    for (QObject* child : panel.children())
        order << child->objectName();
    QCOMPARE(order, QStringList({"DriveImage", "FaceImage", "GreenLED", "RedLED", "WriteProtectTab",
                                 "FileNameLabel", "DriveNumLabel", "InsertArea", "EjectArea",
                                 "LEDTimer", "DriveMenu", "FocusMark"}));
    QVERIFY(!child<QTimer>(panel, "LEDTimer")->isActive());
    // A coarse timer lets a 1,000 ms light go out 5 % early.
    QCOMPARE(child<QTimer>(panel, "LEDTimer")->timerType(), Qt::PreciseTimer);

    // Loaded, the face and the name lie under the slot: the click area still gets the mouse.
    test::SoundRecorder sounds;
    rig.drive.SetDiskPath(image_);
    // The point (119, 24) lies inside the disk face, the file name and the insert area alike.
    // childAt returns the topmost widget that is not hidden, which has to be the click area.
    QCOMPARE(panel.childAt(119, 24), child<TClickArea>(panel, "InsertArea"));
    QCOMPARE(panel.childAt(67, 47), child<TClickArea>(panel, "EjectArea"));
    // Inserting the disk has lit the green light, so it is the top widget at its place. No click
    // area reaches there: the slot ends above it and the eject button lies to its left.
    QCOMPARE(panel.childAt(113, 46), child<QLabel>(panel, "GreenLED"));
    rig.drive.SetWriteProtect(true);
    QCOMPARE(panel.childAt(184, 20), child<TClickArea>(panel, "InsertArea")); // over the tab too
}

void TestDrivePanel::emptyAndLoaded()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    QCOMPARE(child<QLabel>(panel, "DriveNumLabel")->text(), QStringLiteral("0"));
    QCOMPARE(child<QLabel>(panel, "DriveNumLabel")->font().pointSize(), 18);
    // A change of number must also resize the label, or a wider digit could be cut off.
    rig.drive.SetDriveNum(3);
    QCOMPARE(child<QLabel>(panel, "DriveNumLabel")->text(), QStringLiteral("3"));
    QCOMPARE(child<QLabel>(panel, "DriveNumLabel")->size(),
             child<QLabel>(panel, "DriveNumLabel")->sizeHint());

    rig.drive.SetDiskPath(image_);
    QVERIFY(!child<QLabel>(panel, "FaceImage")->isHidden());
    QVERIFY(!child<QLabel>(panel, "FileNameLabel")->isHidden());
    QCOMPARE(child<QLabel>(panel, "FileNameLabel")->text(), QStringLiteral("GAMES.DSK"));

    rig.drive.EjectDisk();
    QVERIFY(child<QLabel>(panel, "FaceImage")->isHidden());
    QVERIFY(child<QLabel>(panel, "FileNameLabel")->isHidden());
    // The text survives the eject, so the label's visibility and not its text tells whether a disk
    // is in.
    QCOMPARE(child<QLabel>(panel, "FileNameLabel")->text(),
             QStringLiteral("GAMES.DSK")); // kept while hidden
    QVERIFY(!child<QLabel>(panel, "DriveImage")->isHidden());
    // One sound for each action and in this order. Setting the drive number makes none.
    QCOMPARE(sounds.started(), QStringList({"start INSERT", "start EJECT"}));
}

void TestDrivePanel::longFileNameIsCutOffAtTheRight()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDiskPath(image_);
    // The insert light would still be on. Switching it off gives both pictures the same lights, so
    // the name is the only difference left.
    panel.LEDsOff();
    const QImage shortName = panel.grab().toImage();
    panel.setFileNameText(QString(200, QLatin1Char('W')));
    const QImage longName = panel.grab().toImage();

    QCOMPARE(child<QLabel>(panel, "FileNameLabel")->geometry(), QRect(63, 18, 108, 12));
    // Makes sure that the new name was drawn at all. Without this, the comparison of the untouched
    // part would also pass if nothing had changed. That part starts at 63 + 108 = 171 and is 237 -
    // 171 = 66 wide.
    QVERIFY(shortName.copy(63, 18, 108, 12) != longName.copy(63, 18, 108, 12));
    // Right of the label's box the picture is untouched.
    QCOMPARE(longName.copy(171, 0, 66, 68), shortName.copy(171, 0, 66, 68));
}

// Reads a sector about every 50 ms while each read lights the lamp for 100 ms. The lamp must stay
// on through the burst, which works only if a new read starts the time again.
void TestDrivePanel::readBurstKeepsGreenLit()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDiskPath(image_);
    // Ends the 1000 ms light of the insert by calling the timer's handler. Otherwise that light
    // would cover the whole burst and hide a fault in the reads' own.
    panel.LEDTimerTimer();
    uint8_t buffer[256];

    // Started before each read, whose LED timer starts inside it: never shorter than the
    // LED's own time, however long the read or a pause of this thread after it took.
    QElapsedTimer sinceRead;
    for (int i = 0; i < 10; ++i) {
        // Before the first read there is no light to check and no running clock.
        if (i > 0) {
            QTest::qWait(50);
            // Only meaningful if the machine kept up: the LED's time is 100 ms.
            if (sinceRead.elapsed() < 90)
                QVERIFY2(lit(child<QLabel>(panel, "GreenLED")),
                         qPrintable(QStringLiteral("before read %1").arg(i)));
        }
        sinceRead.start();
        // Zero means success here. The call returns after the light was set, so the lamp can be
        // checked without running the event loop.
        QCOMPARE(rig.drive.ReadSector(uint32_t(i), buffer), 0);
        QVERIFY(lit(child<QLabel>(panel, "GreenLED")));
        QVERIFY(!lit(child<QLabel>(panel, "RedLED")));
    }
    // Running the event loop lets the timer fire. The limit is generous because a busy machine may
    // be late, and only going out too early is a fault.
    QTRY_VERIFY_WITH_TIMEOUT(!lit(child<QLabel>(panel, "GreenLED")), 2000);
    QVERIFY(sinceRead.elapsed() >= 90); // out after its 100 ms, not before
    QVERIFY(!child<QTimer>(panel, "LEDTimer")->isActive());
    // A coarse timer lets a 1,000 ms light go out 5 % early.
    QCOMPARE(child<QTimer>(panel, "LEDTimer")->timerType(), Qt::PreciseTimer);
}

void TestDrivePanel::writeSwitchesToRedAtOnce()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDiskPath(image_);
    uint8_t buffer[256] = {};
    QCOMPARE(rig.drive.ReadSector(0, buffer), 0);
    QVERIFY(lit(child<QLabel>(panel, "GreenLED")));

    // The write comes while the read's light is still on, so red has to replace green and not join
    // it.
    QCOMPARE(rig.drive.WriteSector(0, buffer), 0);
    QVERIFY(lit(child<QLabel>(panel, "RedLED")));
    QVERIFY(!lit(child<QLabel>(panel, "GreenLED")));
    // The insert had set 1000 ms, so this shows that the timer now runs on the time of the latest
    // access.
    QCOMPARE(child<QTimer>(panel, "LEDTimer")->interval(), 100);

    QCOMPARE(rig.drive.ReadSector(0, buffer), 0); // the latest access decides the colour
    QVERIFY(lit(child<QLabel>(panel, "GreenLED")));
    QVERIFY(!lit(child<QLabel>(panel, "RedLED")));

    QCOMPARE(rig.drive.WriteSector(0, buffer), 0);
    // Waits for red to go out, and the next line then makes sure that green does not return in its
    // place.
    QTRY_VERIFY_WITH_TIMEOUT(!lit(child<QLabel>(panel, "RedLED")), 2000);
    QVERIFY(!lit(child<QLabel>(panel, "GreenLED")));

    // An empty drive lights nothing.
    rig.drive.EjectDisk();
    // An empty drive answers 1. The lights are dark at this point, because the wait above has let
    // the last one run out.
    QCOMPARE(rig.drive.ReadSector(0, buffer), 1);
    QCOMPARE(rig.drive.WriteSector(0, buffer), 1);
    QVERIFY(!lit(child<QLabel>(panel, "GreenLED")));
    QVERIFY(!lit(child<QLabel>(panel, "RedLED")));
}

void TestDrivePanel::insertLightsGreen_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("loaded");

    QTest::newRow("existing image: 1000 ms") << "GAMES.DSK" << 1000 << true;
    // Inserting a name that does not exist creates the file, so it counts as a successful insert
    // and gets the long light.
    QTest::newRow("new image: 1000 ms") << "BLANK.DSK" << 1000 << true;
    // The file cannot be created without its folder. The attempt lights the lamp briefly, but no
    // disk goes in.
    QTest::newRow("missing folder: only the attempt's 100 ms")
        << "no-such-folder/X.DSK" << 100 << false;
}

void TestDrivePanel::insertLightsGreen()
{
    QFETCH(QString, name);
    QFETCH(int, interval);
    QFETCH(bool, loaded);

    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    // Error messages now land in the recorder. With the panel's own box, the failing row would
    // wait for somebody to press OK.
    panel.setDialogs(&rig.dialogs);
    const QStringList& messages = rig.dialogs.notices;
    const QString file = path(name);
    // Makes the name new again, so the row tests creating a file even if an earlier run of the
    // test has left one.
    QFile::remove(path(QStringLiteral("BLANK.DSK")));

    QElapsedTimer clock;
    // Started before the insert and so before the light's timer. The measured time can therefore
    // be longer than the light's, but not shorter.
    clock.start();
    rig.drive.SetDiskPath(file);
    QCOMPARE(rig.drive.isLoaded(), loaded);
    QVERIFY(lit(child<QLabel>(panel, "GreenLED")));
    QVERIFY(child<QTimer>(panel, "LEDTimer")->isActive());
    QCOMPARE(child<QTimer>(panel, "LEDTimer")->interval(), interval);
    QCOMPARE(!child<QLabel>(panel, "FaceImage")->isHidden(), loaded);
    QCOMPARE(!child<QLabel>(panel, "FileNameLabel")->isHidden(), loaded);
    // A failed insert has to be silent: the sound belongs to a disk that went in, not to the
    // attempt.
    QCOMPARE(sounds.started(), loaded ? QStringList{"start INSERT"} : QStringList{});
    QCOMPARE(messages.size(), loaded ? 0 : 1);
    if (!loaded) {
        // Only the beginning is compared, since the reason that follows comes from the system.
        QVERIFY2(messages[0].startsWith("Cannot create file \"" + file + "\". "),
                 qPrintable(messages[0]));
        QCOMPARE(rig.drive.DiskPath(), QString());
    }

    QTRY_VERIFY_WITH_TIMEOUT(!lit(child<QLabel>(panel, "GreenLED")), 5000);
    // Allows a tenth less than the full time, so 900 of 1000 ms or 90 of 100 ms are enough.
    QVERIFY(clock.elapsed() >= interval * 9 / 10);
}

// A time of zero or less means that the light stays on until something else changes it. Both
// colours are tried, and a negative value for green.
void TestDrivePanel::zeroOrLessKeepsLEDLit_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<int>("ms");

    QTest::newRow("green 0") << false << 0;
    QTest::newRow("green -1") << false << -1;
    QTest::newRow("red 0") << true << 0;
}

void TestDrivePanel::zeroOrLessKeepsLEDLit()
{
    QFETCH(bool, write);
    QFETCH(int, ms);

    TVDrivePanel panel;
    QLabel* led = write ? child<QLabel>(panel, "RedLED") : child<QLabel>(panel, "GreenLED");
    QLabel* other = write ? child<QLabel>(panel, "GreenLED") : child<QLabel>(panel, "RedLED");
    panel.ReadLEDOn(50); // a running timer is stopped by the next call
    write ? panel.WriteLEDOn(ms) : panel.ReadLEDOn(ms);
    QVERIFY(lit(led));
    QVERIFY(!lit(other));
    QVERIFY(!child<QTimer>(panel, "LEDTimer")->isActive());
    // A coarse timer lets a 1,000 ms light go out 5 % early.
    QCOMPARE(child<QTimer>(panel, "LEDTimer")->timerType(), Qt::PreciseTimer);
    // Longer than the 50 ms of the first call. If its timer were still running, it would put the
    // light out during this wait.
    QTest::qWait(150);
    QVERIFY(lit(led));

    // A later activity with a positive time puts it out.
    write ? panel.WriteLEDOn(30) : panel.ReadLEDOn(30);
    // Shows that the endless light leaves the panel in a state where the timer can still be
    // started.
    QTRY_VERIFY_WITH_TIMEOUT(!lit(led), 2000);
}

// Ejecting neither puts the light out nor gives it a new time: the 1000 ms of the insert remain in
// force even though the disk is gone.
void TestDrivePanel::ejectLeavesLEDToItsTimer()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDiskPath(image_);
    rig.drive.EjectDisk();
    QVERIFY(lit(child<QLabel>(panel, "GreenLED")));
    QVERIFY(child<QTimer>(panel, "LEDTimer")->isActive());
    QCOMPARE(child<QTimer>(panel, "LEDTimer")->interval(), 1000);
}

// Each row clicks one point of the panel and says what must follow: how many dialogs open, whether
// a disk is in afterwards and which sounds were started. An empty choice stands for a cancelled
// dialog.
void TestDrivePanel::clicks_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QPoint>("where"); // panel coordinates
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("dialogs");
    QTest::addColumn<bool>("loadedAfter");
    QTest::addColumn<QStringList>("started");

    // The first two points lie in the click areas. The others lie on the light, the number and the
    // bare front of the drive, where a click must do nothing.
    const QPoint slot(119, 24), button(67, 47), led(113, 46), number(20, 30), grooves(220, 25);
    QTest::newRow("slot, empty, cancelled") << false << slot << "" << 1 << false << QStringList{};
    QTest::newRow("slot, empty, new name")
        << false << slot << "NEW.DSK" << 1 << true << QStringList{"start INSERT"};
    // The dialog would return a usable name here. That the old disk stays in therefore shows that
    // no dialog was opened, and not that it was cancelled.
    QTest::newRow("slot, loaded") << true << slot << "NEW.DSK" << 0 << true << QStringList{};
    QTest::newRow("button, loaded")
        << true << button << "" << 0 << false << QStringList{"start EJECT"};
    QTest::newRow("button, empty") << false << button << "" << 0 << false << QStringList{};
    QTest::newRow("LED, loaded") << true << led << "" << 0 << true << QStringList{};
    // A name is ready here as well, so a click on the number that wrongly opened the dialog would
    // load a disk and be noticed.
    QTest::newRow("number, empty") << false << number << "NEW.DSK" << 0 << false << QStringList{};
    QTest::newRow("grooves, loaded") << true << grooves << "" << 0 << true << QStringList{};
}

void TestDrivePanel::clicks()
{
    QFETCH(bool, loaded);
    QFETCH(QPoint, where);
    QFETCH(QString, chosen);
    QFETCH(int, dialogs);
    QFETCH(bool, loadedAfter);
    QFETCH(QStringList, started);

    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDriveNum(2);
    panel.setDialogs(&rig.dialogs);
    rig.dialogs.chosen = chosen.isEmpty() ? QString() : path(chosen);
    const QStringList& calls = rig.dialogs.dialogs;
    // The row for a new name must find it free, so that the check for the file's existence at the
    // end proves that the insert created it.
    QFile::remove(path(QStringLiteral("NEW.DSK")));
    if (loaded)
        rig.drive.SetDiskPath(image_);
    const QString before = rig.drive.DiskPath();
    // Drops the sound of the insert done as preparation. From here on only the click's own sounds
    // are counted.
    sounds.events.clear();
    // A click needs a window on the screen, unlike the tests that only look at the state of the
    // children.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));

    // Deliver the click to the child that lies on top at that point, as a real click is.
    QWidget* target = panel.childAt(where);
    QVERIFY(target);
    // The event takes coordinates of the widget that receives it, so the panel's point is
    // converted first.
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&panel, where));

    QCOMPARE(calls.size(), dialogs);
    // The title carries the drive's number, and the file filters come from the drive itself, so a
    // change of the list does not break this test.
    if (dialogs)
        QCOMPARE(calls[0], "Select Image for Drive 2 | " + TVDrive::imageFilters().join(u';'));
    QCOMPARE(rig.drive.isLoaded(), loadedAfter);
    QCOMPARE(!child<QLabel>(panel, "FaceImage")->isHidden(), loadedAfter);
    QCOMPARE(sounds.started(), started);
    // No dialog and a disk still in: it has to be the same one, not one that was put in again
    // under another path.
    if (loadedAfter && !dialogs)
        QCOMPARE(rig.drive.DiskPath(), before);
    // The chosen name reaches the drive, the file system and the label, and all three have to
    // agree.
    if (loadedAfter && dialogs) {
        QCOMPARE(rig.drive.DiskPath(), path(chosen));
        QVERIFY(QFile::exists(path(chosen)));
        QCOMPARE(child<QLabel>(panel, "FileNameLabel")->text(), chosen);
    }
}

// Opens the real file dialog, once to cancel it and once to accept a name, and looks at its
// settings from the inside.
void TestDrivePanel::fileDialog()
{
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDriveNum(1);
    const QString blank = path(QStringLiteral("FRESH.OS9"));

    // First the dialog is cancelled, then a name that does not exist yet is accepted.
    for (const bool accept : {false, true}) {
        QString title, selectedFilter, suffix;
        QStringList filters;
        bool anyFile = false;
        // Set up before the dialog opens, because ChooseImageFile returns only once it is closed.
        // The timer fires in the dialog's own event loop. The variables captured by reference live
        // until the call has returned.
        QTimer::singleShot(0, &panel, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            selectedFilter = dialog->selectedNameFilter();
            suffix = dialog->defaultSuffix();
            anyFile = dialog->fileMode() == QFileDialog::AnyFile;
            if (accept) {
                dialog->selectFile(blank);
                // The cast is also what makes the call possible: accept is protected in
                // QFileDialog but public in QDialog. It is virtual, so the file dialog's version
                // still runs.
                static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept checks the name
            } else {
                dialog->reject();
            }
        });
        const QString result = rig.drive.ChooseImageFile();
        QCOMPARE(title, QStringLiteral("Select Image for Drive 1"));
        QCOMPARE(filters, TVDrive::imageFilters());
        QCOMPARE(selectedFilter, TVDrive::imageFilters().first());
        // Without a default suffix the name stays as typed, and FRESH.OS9 or a name with no
        // extension gets nothing added.
        QCOMPARE(suffix, QString());
        // This mode accepts names that do not exist yet, which is how a new disk is made from this
        // dialog.
        QVERIFY(anyFile);
        QCOMPARE(result, accept ? blank : QString());
    }
}

void TestDrivePanel::messageBox()
{
    TVDrivePanel panel;
    QString text;
    QList<QMessageBox::StandardButton> buttons;
    // Starts with a value that is not expected, so the check for NoIcon passes only if the box was
    // really read.
    QMessageBox::Icon icon = QMessageBox::Warning;
    // The box blocks showMessage just as the file dialog blocks its caller, so it is inspected and
    // closed from a timer too.
    QTimer::singleShot(0, &panel, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        text = box->text();
        icon = box->icon();
        for (QAbstractButton* b : box->buttons())
            buttons << box->standardButton(b);
        // Ends the box's event loop. Without this click showMessage would not return.
        box->button(QMessageBox::Ok)->click();
    });
    panel.showMessage(QStringLiteral("Cannot create file \"/x/y\". No such file or directory"));
    QCOMPARE(text, QStringLiteral("Cannot create file \"/x/y\". No such file or directory"));
    QCOMPARE(buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QCOMPARE(icon, QMessageBox::NoIcon); // a plain box
}

// A protected disk shows a red tab over its notch; nothing else of the panel moves.
void TestDrivePanel::writeProtectTab()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    TVDrivePanel& panel = rig.panel;
    rig.drive.SetDiskPath(image_);
    // Remembers the place of each part by its name, so the check below also covers parts that are
    // added later.
    QMap<QString, QRect> before;
    for (QWidget* w : panel.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        before[w->objectName()] = w->geometry();
    // The insert light is on. No event loop runs before the second picture is taken, so the light
    // is the same in both.
    const QImage plain = panel.grab().toImage();

    rig.drive.SetWriteProtect(true);
    QVERIFY(!child<QLabel>(panel, "WriteProtectTab")->isHidden());
    for (QWidget* w : panel.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        QCOMPARE(w->geometry(), before[w->objectName()]);
    const QImage marked = panel.grab().toImage();
    const QRgb tab = marked.pixel(184, 21);
    // Tests for a clear red with wide margins, so a slightly different shade does not fail the
    // test.
    QVERIFY2(qRed(tab) > 150 && qGreen(tab) < 100 && qBlue(tab) < 100,
             qPrintable(QString::number(tab, 16)));
    // Only the tab's spot differs.
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            if (!QRect(179, 15, 12, 11).contains(x, y) && plain.pixel(x, y) != marked.pixel(x, y))
                QFAIL(qPrintable(QString("pixel %1,%2 changed").arg(x).arg(y)));

    rig.drive.SetWriteProtect(false);
    QVERIFY(child<QLabel>(panel, "WriteProtectTab")->isHidden());
    // Protection is set again first, so that the next line shows the eject hiding a tab that was
    // visible.
    rig.drive.SetWriteProtect(true);
    rig.drive.EjectDisk();
    QVERIFY(child<QLabel>(panel, "WriteProtectTab")->isHidden());
}

// The entry for write protection needs a disk and a file that can be written. A read-only file is
// protected by its own nature, so the entry shows its mark but cannot be changed.
void TestDrivePanel::menu_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("on");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("protectEnabled");
    QTest::newRow("empty") << false << false << false << false;
    QTest::newRow("loaded") << true << false << false << true;
    QTest::newRow("protected") << true << true << false << true;
    QTest::newRow("read-only file") << true << true << true << false;
}

void TestDrivePanel::menu()
{
    QFETCH(bool, loaded);
    QFETCH(bool, on);
    QFETCH(bool, readOnly);
    QFETCH(bool, protectEnabled);

    // What the drive reports, as the server hands it over.
    TVDrivePanel panel;
    // The panel is told the state directly, with no drive and no file. This way a read-only file
    // can be tested without changing permissions.
    panel.setFaceVisible(loaded);
    panel.setWriteProtected(on, readOnly);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));

    // A right click on the slot reaches the panel through the click area above it.
    const QPoint slot(119, 24);
    // The event carries the point twice, in the click area's coordinates and on the screen, since
    // the menu has to open at a screen position.
    QContextMenuEvent event(QContextMenuEvent::Mouse,
                            child<TClickArea>(panel, "InsertArea")->mapFrom(&panel, slot),
                            panel.mapToGlobal(slot));
    QApplication::sendEvent(child<TClickArea>(panel, "InsertArea"), &event);
    QTRY_VERIFY(child<QMenu>(panel, "DriveMenu")->isVisible());

    QStringList texts;
    // Separators have no text, and hidden entries would not be seen by the user, so only what the
    // menu really shows is compared, in its order.
    for (QAction* a : child<QMenu>(panel, "DriveMenu")->actions())
        if (!a->isSeparator() && a->isVisible()) // "Next disk" only for a drive in a sequence
            texts << a->text();
    QCOMPARE(texts, QStringList({QStringLiteral("Insert disk\u2026"), "Insert from library",
                                 "Disk sets", "Eject disk", QStringLiteral("Contents\u2026"),
                                 QStringLiteral("Files of an image\u2026"),
                                 QStringLiteral("New disk\u2026"), "Write protect"}));
    auto* insert = child<QMenu>(panel, "DriveMenu")->findChild<QAction*>("InsertAction");
    auto* eject = child<QMenu>(panel, "DriveMenu")->findChild<QAction*>("EjectAction");
    auto* protect = child<QMenu>(panel, "DriveMenu")->findChild<QAction*>("WriteProtectAction");
    QVERIFY(insert && eject && protect);
    // A loaded drive has to be emptied before the next disk goes in, so at most one of the two
    // entries is enabled.
    QCOMPARE(insert->isEnabled(), !loaded);
    QCOMPARE(eject->isEnabled(), loaded);
    QVERIFY(protect->isCheckable());
    QCOMPARE(protect->isChecked(), on);
    QCOMPARE(protect->isEnabled(), protectEnabled);

    QSignalSpy inserts(&panel, &TVDrivePanel::insertClicked);
    QSignalSpy ejects(&panel, &TVDrivePanel::ejectClicked);
    QSignalSpy toggles(&panel, &TVDrivePanel::writeProtectToggled);
    // Triggers what is enabled and then counts the signals. Each spy must have exactly the number
    // that the drive's state allows.
    for (QAction* a : {insert, eject, protect})
        if (a->isEnabled())
            a->trigger();
    child<QMenu>(panel, "DriveMenu")->close();
    QCOMPARE(inserts.size(), loaded ? 0 : 1);
    QCOMPARE(ejects.size(), loaded ? 1 : 0);
    QCOMPARE(toggles.size(), protectEnabled ? 1 : 0);
    if (protectEnabled)
        QCOMPARE(toggles[0][0].toBool(), !on);
}

void TestDrivePanel::drop_data()
{
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<QString>("taken"); // the file that goes in; empty: the drop is refused
    // Built from image_, which exists by now because initTestCase runs before the data functions.
    const QString file = QUrl::fromLocalFile(image_).toString();
    QTest::newRow("one image file") << QStringList{file} << image_;
    // The same file twice, so each URL would be acceptable alone and only their number is the
    // reason to refuse.
    QTest::newRow("two files") << QStringList{file, file} << QString();
    QTest::newRow("a folder") << QStringList{QUrl::fromLocalFile(dir_.path()).toString()}
                              << QString();
    QTest::newRow("a web address") << QStringList{"https://example.org/GAMES.DSK"} << QString();
    QTest::newRow("a missing file")
        << QStringList{QUrl::fromLocalFile(path("GONE.DSK")).toString()} << QString();
    QTest::newRow("no URL") << QStringList{} << QString();
    // A Latin-1 name, percent-encoded byte for byte by the file manager.
    const QByteArray latin1 = QFile::encodeName(dir_.path()) + "/caf\xE9.dsk";
    // The file has to exist, since a missing one is refused. pathFromNative turns the raw bytes
    // into a QString from which the same bytes can be made again.
    QFile f(pathFromNative(latin1));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The byte 0xE9 becomes %E9 in the URL, which is not valid UTF-8. The panel must get back to
    // the raw byte, or it would look for another file and refuse the drop.
    QTest::newRow("a name that is not UTF-8")
        << QStringList{QString::fromLatin1("file://" + latin1.toPercentEncoding("/"))}
        << pathFromNative(latin1);
}

// A synthetic drag from a file manager, dropped on the slot.
void TestDrivePanel::drop()
{
    QFETCH(QStringList, urls);
    QFETCH(QString, taken);
    TVDrivePanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QSignalSpy dropped(&panel, &TVDrivePanel::fileDropped);

    QMimeData data;
    QList<QUrl> list;
    for (const QString& u : urls)
        list << QUrl(u);
    // An empty list would make no real drag, so this row offers the path as text instead. It names
    // an existing image, and the drop must still be refused.
    if (list.isEmpty())
        data.setText(image_); // plain text is not a file
    else
        data.setUrls(list);
    const QPointF at = child<TClickArea>(panel, "InsertArea")->mapFrom(&panel, QPoint(119, 24));
    // The event only points at the mime data, which therefore has to live until both events have
    // been handled.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<TClickArea>(panel, "InsertArea"), &enter);
    // Accepting the drag is what shows the user that a drop is possible, so the decision must
    // already be right here.
    QCOMPARE(enter.isAccepted(), !taken.isEmpty());
    // Sent even after a refused drag. The drop has to decide for itself, and a refused one must
    // not emit the signal.
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<TClickArea>(panel, "InsertArea"), &drop);
    QCOMPARE(dropped.size(), taken.isEmpty() ? 0 : 1);
    if (!taken.isEmpty())
        QCOMPARE(dropped[0][0].toString(), taken);
    // The same decision asked for directly, without any events, so the two ways cannot drift
    // apart.
    QCOMPARE(TVDrivePanel::droppedImageFile(&data), taken);
}

// Widgets need a full QApplication. The tests defined further down run too, because moc goes by
// the slots declared in the class.
QTEST_MAIN(TestDrivePanel)
#include "tst_drivepanel.moc"

// The keyboard does what the mouse does: the insert click on an empty drive, the eject
// button on a loaded one, the right-click menu.
void TestDrivePanel::keys_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("inserts");
    QTest::addColumn<int>("ejects");
    QTest::addColumn<bool>("menu");
    // The column holds an int, and the type streamed into a row has to match its column exactly,
    // hence the conversions from the Qt enums.
    const int none = Qt::NoModifier;
    QTest::newRow("Return, empty") << false << int(Qt::Key_Return) << none << 1 << 0 << false;
    // The keypad's Enter arrives with a modifier set. That one must be ignored, whereas Ctrl in a
    // later row has to block the key.
    QTest::newRow("keypad Enter, empty")
        << false << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1 << 0 << false;
    QTest::newRow("Space, empty") << false << int(Qt::Key_Space) << none << 1 << 0 << false;
    QTest::newRow("Space, loaded: as the click, nothing")
        << true << int(Qt::Key_Space) << none << 0 << 0 << false;
    QTest::newRow("Return, loaded: nothing")
        << true << int(Qt::Key_Return) << none << 0 << 0 << false;
    QTest::newRow("Delete, loaded") << true << int(Qt::Key_Delete) << none << 0 << 1 << false;
    QTest::newRow("Delete, empty: nothing")
        << false << int(Qt::Key_Delete) << none << 0 << 0 << false;
    QTest::newRow("Ctrl+Space: nothing")
        << false << int(Qt::Key_Space) << int(Qt::ControlModifier) << 0 << 0 << false;
    QTest::newRow("menu key, empty") << false << int(Qt::Key_Menu) << none << 0 << 0 << true;
    QTest::newRow("menu key, loaded") << true << int(Qt::Key_Menu) << none << 0 << 0 << true;
    // The usual second way to a context menu, for keyboards without a menu key. F10 without Shift
    // must not open it.
    QTest::newRow("Shift+F10") << true << int(Qt::Key_F10) << int(Qt::ShiftModifier) << 0 << 0
                               << true;
    QTest::newRow("F10 alone: nothing") << true << int(Qt::Key_F10) << none << 0 << 0 << false;
}

void TestDrivePanel::keys()
{
    QFETCH(bool, loaded);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, inserts);
    QFETCH(int, ejects);
    QFETCH(bool, menu);

    TVDrivePanel panel;
    // For the panel, a visible disk face means a loaded drive. No drive is connected, so the
    // signals are counted but change nothing.
    panel.setFaceVisible(loaded);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // Strong focus takes in both Tab and click. Without it the keys would not reach the panel in
    // normal use.
    QCOMPARE(panel.focusPolicy(), Qt::StrongFocus);
    QSignalSpy insertSpy(&panel, &TVDrivePanel::insertClicked);
    QSignalSpy ejectSpy(&panel, &TVDrivePanel::ejectClicked);
    QTest::keyClick(&panel, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(insertSpy.size(), inserts);
    QCOMPARE(ejectSpy.size(), ejects);
    auto* driveMenu = child<QMenu>(panel, "DriveMenu");
    if (menu) {
        // The expected position is the lower left corner of the insert area: x is 40 and y is 18 +
        // 16 = 34.
        QTRY_VERIFY(driveMenu->isVisible());
        // Below the slot, not wherever the mouse happens to be.
        QCOMPARE(driveMenu->pos(), panel.mapToGlobal(QPoint(40, 34)));
        QCOMPARE(driveMenu->findChild<QAction*>("EjectAction")->isEnabled(), loaded);
        driveMenu->close();
    } else {
        // Runs the event loop for a moment, so that a menu opened with a delay would be caught as
        // well.
        QTest::qWait(20);
        QVERIFY(!driveMenu->isVisible());
    }
}

// A frame round the panel while the keyboard has moved the focus to it, and none after.
void TestDrivePanel::focusMark()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // The button comes first in the window, so that the focus has somewhere to start from and to
    // return to.
    auto* before = new QPushButton(QStringLiteral("before"), &window);
    auto* panel = new TVDrivePanel(&window);
    layout->addWidget(before);
    layout->addWidget(panel);
    window.show();
    // Keyboard focus works only in the active window, so the test waits for more than the window
    // being shown.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    before->setFocus();
    panel->LEDsOff();
    const QImage plain = panel->grab().toImage();
    auto* mark = child<QWidget>(*panel, "FocusMark");
    QVERIFY(mark->isHidden());

    // Tab gives the focus with a keyboard reason, the case in which the frame is wanted.
    QTest::keyClick(before, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), panel);
    QVERIFY(!mark->isHidden());
    QCOMPARE(mark->geometry(), panel->rect());
    // The frame lies above the click areas and covers the whole panel, so it must let the mouse
    // through.
    QVERIFY(mark->testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(panel->childAt(119, 24), child<TClickArea>(*panel, "InsertArea")); // clicks still land
    const QImage marked = panel->grab().toImage();
    const QColor highlight = panel->palette().color(QPalette::Active, QPalette::Highlight);
    // One point on each side: left, right, top and bottom. The copies compared afterwards leave
    // out two pixels all round, 237 - 4 = 233 by 68 - 4 = 64.
    for (const QPoint& edge : {QPoint(0, 30), QPoint(236, 30), QPoint(100, 0), QPoint(100, 67)})
        QCOMPARE(QColor(marked.pixel(edge)), highlight);
    // Inside the frame the picture is untouched.
    QCOMPARE(marked.copy(2, 2, 233, 64), plain.copy(2, 2, 233, 64));

    // Shift+Tab goes back to the button, and the frame has to disappear with the focus.
    QTest::keyClick(panel, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), before);
    QVERIFY(mark->isHidden());
}

// A loaded drive's slot names its image: where the file lies, and that there is a menu.
void TestDrivePanel::hintNamesTheImage()
{
    test::SoundRecorder sounds;
    PanelRig rig;
    auto* slot = child<TClickArea>(rig.panel, "InsertArea");
    rig.drive.SetDiskPath(image_);
    // The first line gives the full path, since the label shows only the file's name and may cut
    // it off.
    QCOMPARE(slot->toolTip(), QFileInfo(image_).absoluteFilePath() + "\nRight-click for more");
    rig.drive.EjectDisk();
    // The path must not stay behind after the eject, or the hint would name a disk that is no
    // longer in.
    QCOMPARE(slot->toolTip(), QString("Click here to insert a new disk"));
    QCOMPARE(child<TClickArea>(rig.panel, "EjectArea")->toolTip(),
             QString("Click here to eject the disk"));
}

// What a screen reader finds: one button named after the drive and its disk, described by
// its lights, and none of the pictures it is drawn from.
void TestDrivePanel::screenReader_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("protect");
    QTest::addColumn<QString>("light"); // "", "read", "write"
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::newRow("empty") << false << false << "" << QStringLiteral("Drive 2 \u2014 empty")
                           << "Lights off";
    QTest::newRow("loaded, reading")
        << true << false << "read" << QStringLiteral("Drive 2 \u2014 GAMES.DSK") << "Read light on";
    QTest::newRow("write-protected, writing")
        << true << true << "write" << QStringLiteral("Drive 2 \u2014 GAMES.DSK (write-protected)")
        << "Write light on";
    // The light does not depend on a disk being in, so the description has to follow the lamp and
    // not the drive's state.
    QTest::newRow("empty after a read")
        << false << false << "read" << QStringLiteral("Drive 2 \u2014 empty") << "Read light on";
}

void TestDrivePanel::screenReader()
{
    QFETCH(bool, loaded);
    QFETCH(bool, protect);
    QFETCH(QString, light);
    QFETCH(QString, name);
    QFETCH(QString, description);

    test::SoundRecorder sounds;
    PanelRig rig;
    rig.drive.SetDriveNum(2);
    if (loaded)
        rig.drive.SetDiskPath(image_);
    rig.drive.SetWriteProtect(protect);
    // Ends the light left by the insert, so that the row alone decides which one is on.
    rig.panel.LEDsOff();
    if (light == "read")
        rig.panel.ReadLEDOn(100);
    if (light == "write")
        rig.panel.WriteLEDOn(100);

    // Qt owns this interface and keeps it for the widget, so the test does not delete it.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&rig.panel);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), name);
    QCOMPARE(iface->text(QAccessible::Description), description);
    QVERIFY(iface->state().focusable);
    // The labels and click areas would otherwise be read out one by one. The panel stands for all
    // of them as a single button.
    QCOMPARE(iface->childCount(), 0);

    // Ends the light through the timer's handler, without waiting. The same interface must give
    // the new text, so the description may not be stored when the interface is made.
    rig.panel.LEDTimerTimer();
    QCOMPARE(iface->text(QAccessible::Description), QString("Lights off"));
}

// A screen reader's actions are the keyboard's: press inserts into an empty drive, Eject
// ejects a loaded one, and the menu opens.
void TestDrivePanel::screenReaderActions()
{
    TVDrivePanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QSignalSpy insertSpy(&panel, &TVDrivePanel::insertClicked);
    QSignalSpy ejectSpy(&panel, &TVDrivePanel::ejectClicked);
    // The action interface belongs to the accessible interface, so it is not deleted here either.
    QAccessibleActionInterface* actions =
        QAccessible::queryAccessibleInterface(&panel)->actionInterface();
    QVERIFY(actions);
    const QString press = QAccessibleActionInterface::pressAction();
    const QString menu = QAccessibleActionInterface::showMenuAction();

    QVERIFY(actions->actionNames().contains(press));
    // The list names only what works in the present state: an empty drive has nothing to eject.
    QVERIFY(!actions->actionNames().contains("Eject"));
    actions->doAction(press);
    QCOMPARE(insertSpy.size(), 1);

    // Pressing has only emitted a signal, and nothing here puts a disk in, so the loaded state has
    // to be set by hand. The list of actions must follow at once.
    panel.setFaceVisible(true);
    QVERIFY(!actions->actionNames().contains(press));
    // Tells the user of a screen reader which key does the same. It has to match the key that the
    // keyboard test uses.
    QCOMPARE(actions->keyBindingsForAction("Eject"), QStringList{"Delete"});
    actions->doAction("Eject");
    QCOMPARE(ejectSpy.size(), 1);
    actions->doAction(menu);
    // The menu may open after doAction has returned, so the test waits for it and closes it before
    // the panel goes away.
    QTRY_VERIFY(child<QMenu>(panel, "DriveMenu")->isVisible());
    child<QMenu>(panel, "DriveMenu")->close();
}
