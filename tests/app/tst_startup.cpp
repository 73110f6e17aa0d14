#include "../e2e/HalvexProcess.h"
#include "AsPath.h"
#include "Fakes.h"
#include "app/Startup.h"
#include "server/SettingsLock.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace halvex;
using halvex::test::Halvex;
using halvex::test::readFile;
using halvex::test::writeFile;

// What the program sets up before its window: Qt's own texts in the user's language,
// a start where there is no display at all, and a start on a settings file that another
// server holds.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    // The test runs with LANG=de_DE.UTF-8: Qt's standard buttons speak German.
    void qtTextsInTheSystemLanguage()
    {
        QDialogButtonBox before(QDialogButtonBox::Cancel);
        QCOMPARE(before.button(QDialogButtonBox::Cancel)->text(), QString("Cancel"));
        installQtTranslations(*qApp);
        QDialogButtonBox after(QDialogButtonBox::Cancel);
        QCOMPARE(after.button(QDialogButtonBox::Cancel)->text(), QString("Abbrechen"));
    }

    // No DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: the program says it runs headless,
    // runs, and a signal ends it with its settings written.
    void noDisplayRunsHeadless()
    {
        QTemporaryDir config;
        QProcess halvex;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        env.insert("XDG_CONFIG_HOME", config.path());
        halvex.setProcessEnvironment(env);
        halvex.start(QStringLiteral(HALVEX_BIN), {});
        QVERIFY(halvex.waitForStarted());
        QByteArray errors;
        QTRY_VERIFY_WITH_TIMEOUT((errors += halvex.readAllStandardError()).contains("headless"),
                                 30000);
        QVERIFY(errors.contains("halvex: no display found: running headless."));
        QCOMPARE(halvex.state(), QProcess::Running);
        ::kill(pid_t(halvex.processId()), SIGTERM);
        QVERIFY(halvex.waitForFinished(30000));
        QCOMPARE(halvex.exitStatus(), QProcess::NormalExit);
        QCOMPARE(halvex.exitCode(), 0);
        QVERIFY(QFile::exists(config.path() + "/halvex.ini"));
    }

    // The window program on a settings file that a running service holds: an error box
    // names the process that serves it, the program ends with status 1, and neither the
    // settings file nor the lock is touched.
    void secondServerOnOneFile()
    {
        QTemporaryDir config;
        const QString ini =
            writeFile(config.path(), "coco.ini", "; notes\n[COM]\nBaud=57600\n[Mine]\nkeep=this\n");
        Halvex first(config.path(), {"--headless", "--config", ini, "--print-to", "/dev/null"},
                     QProcess::SeparateChannels);
        QByteArray firstErrors;
        QTRY_VERIFY_WITH_TIMEOUT(
            (firstErrors += first.process.readAllStandardError()).contains("machine type"), 30000);
        const QByteArray settings = readFile(ini);
        // The lock file is whole once the control API's address is in it, a moment after
        // the start lines.
        const QByteArray lockPath = SettingsLock::lockPathFor(asPath(ini)).bytes();
        QTRY_VERIFY_WITH_TIMEOUT(readFile(lockPath).contains("\ncontrol "), 30000);
        const QByteArray lockFile = readFile(lockPath);
        QVERIFY(lockFile.startsWith(QByteArray::number(first.process.processId()) + '\n'));
        const QString holder =
            QString("is in use by process %1, which serves it").arg(first.process.processId());

        // The box, as the window program opens it: read, then closed with its OK button.
        {
            const SettingsLock lock(asPath(ini));
            QVERIFY(!lock.acquired());
            QString text;
            QMessageBox::Icon icon = QMessageBox::NoIcon;
            QTimer closer;
            connect(&closer, &QTimer::timeout, this, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                        text = box->text();
                        icon = box->icon();
                        box->button(QMessageBox::Ok)->click();
                    }
            });
            closer.start(20);
            QVERIFY(servedElsewhere(lock, false));
            QVERIFY2(text.contains(holder), qPrintable(text));
            QVERIFY2(text.contains(ini), qPrintable(text));
            QCOMPARE(icon, QMessageBox::Critical);
        }

        // The real program: it says so on standard error too, and ends with status 1 once
        // its box is gone (here closed by the stop signal).
        Halvex second(config.path(), {"--config", ini}, QProcess::SeparateChannels);
        QByteArray errors;
        QTRY_VERIFY_WITH_TIMEOUT(
            (errors += second.process.readAllStandardError()).contains(holder.toUtf8()), 30000);
        ::kill(pid_t(second.process.processId()), SIGTERM);
        QVERIFY(second.process.waitForFinished(30000));
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 1);
        QCOMPARE(second.process.readAllStandardOutput(), QByteArray());
        QCOMPARE(readFile(ini), settings);
        QCOMPARE(readFile(lockPath), lockFile);
        QVERIFY(!QFile::exists(config.path() + "/halvex.ini"));
        QVERIFY(first.terminate()); // the first one served on throughout
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
