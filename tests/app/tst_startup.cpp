#include "app/Startup.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace halvex;

// What the program sets up before its window: Qt's own texts in the user's language,
// and a start where there is no display at all.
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
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
