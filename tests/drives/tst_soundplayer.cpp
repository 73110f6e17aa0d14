/*
 * Checks that the whole program has one sound playing at a time: starting a sound first stops the
 * one before it, whichever drive asked. Two tests read the order of starts and stops from a
 * SoundRecorder, fed by direct playSound calls or by real drives. The last test has no recorder,
 * so its calls reach QSoundEffect.
 */
#include "SoundRecorder.h"
#include "drives/VirtualDrive.h"
#include "drives/gui/DrivePanel.h"

#include <QCoreApplication>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

class TestSoundPlayer : public QObject {
    Q_OBJECT
private slots:
    void startingASoundStopsThePlayingOne_data();
    void startingASoundStopsThePlayingOne();
    void oneSoundForAllDrives();
    void audioDeviceMissingIsSkippedSilently();
};

void TestSoundPlayer::startingASoundStopsThePlayingOne_data()
{
    QTest::addColumn<QStringList>("played");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("first sound") << QStringList{"INSERT"} << QStringList{"start INSERT"};
    QTest::newRow("eject cuts insert") << QStringList{"INSERT", "EJECT"}
                                       << QStringList{"start INSERT", "stop INSERT", "start EJECT"};
    QTest::newRow("same sound restarts")
        << QStringList{"EJECT", "EJECT"} << QStringList{"start EJECT", "stop EJECT", "start EJECT"};
}

void TestSoundPlayer::startingASoundStopsThePlayingOne()
{
    QFETCH(QStringList, played);
    QFETCH(QStringList, events);
    test::SoundRecorder sounds;
    for (const QString& name : played)
        playSound(name);
    QCOMPARE(sounds.events, events);
}

void TestSoundPlayer::oneSoundForAllDrives()
{
    QTemporaryDir dir;
    test::SoundRecorder sounds;
    TVDrivePanel panel0, panel1;
    TVDrive drive0(&panel0), drive1(&panel1);
    drive0.SetDiskPath(dir.filePath(QStringLiteral("A.DSK")));
    drive1.SetDiskPath(dir.filePath(QStringLiteral("B.DSK")));
    // Drops the events of both inserts. Drive 1's INSERT was started last and nothing has stopped
    // it, so the next event must be its stop.
    sounds.events.clear();

    // Ejecting drive 0 while drive 1's insert sound plays stops that sound.
    drive0.EjectDisk();
    QCOMPARE(sounds.events, QStringList({"stop INSERT", "start EJECT"}));

    // Swapping an image: the eject sound is cut off by the insert sound at once.
    sounds.events.clear();
    drive1.SetDiskPath(dir.filePath(QStringLiteral("C.DSK")));
    QCOMPARE(sounds.events,
             QStringList({"stop EJECT", "start EJECT", "stop EJECT", "start INSERT"}));
}

void TestSoundPlayer::audioDeviceMissingIsSkippedSilently()
{
    // The real output: with no audio device (as in CI) this must neither crash nor hang.
    playSound(QStringLiteral("INSERT"));
    playSound(QStringLiteral("EJECT"));
    playSound(QStringLiteral("NO-SUCH-SOUND"));
    // Runs the event loop for a while, so that work the effects put off happens inside the test.
    QTest::qWait(300);

    // One effect is left for each known name and none for the unknown one. Sorting keeps the
    // result independent of the order of creation.
    QStringList sources;
    for (auto* effect : QCoreApplication::instance()->findChildren<QSoundEffect*>())
        sources << effect->source().toString();
    sources.sort();
    QCOMPARE(sources, QStringList({"qrc:/sounds/EJECT.wav", "qrc:/sounds/INSERT.wav"}));
}

QTEST_MAIN(TestSoundPlayer)
#include "tst_soundplayer.moc"
