// Halvex Server: lends a Color Computer four drives, a printer and a clock over a serial cable.
#include "app/CommandLine.h"
#include "app/HXServer.h"
#include "app/Startup.h"
#include "control/ControlApi.h"
#include "control/CtlClient.h"
#include "gui/ErrorBox.h"
#include "headless/HeadlessService.h"
#include "platform/OutputSignals.h"
#include "platform/SignalBridge.h"
#include "server/Dialogs.h"
#include "server/Server.h"
#include "server/SettingsFile.h"
#include "server/SettingsLock.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void setNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("halvex"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVEX_VERSION));
}

// The command line, read before any display is needed: --help and --version work
// without one.
halvex::CommandLine readCommandLine(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setNames();
    return halvex::parseCommandLine(argc, argv);
}

// Starts the control API and says, once, where it is or why there is none: on standard
// error and as a note in the activity log (never a box: the CoCo is served either way).
// Gives what it said.
QString announce(halvex::ControlApi& control, halvex::Server& server)
{
    QString warning;
    QString said = control.start(&warning);
    if (said.isEmpty() && control.isListening())
        said = QStringLiteral("control page at http://%1 (halvex ctl url prints its address with "
                              "the key)")
                   .arg(control.settings().authority());
    if (!said.isEmpty()) {
        halvex::StderrDialogs::print(said);
        server.logNote(said);
    }
    if (!warning.isEmpty())
        halvex::StderrDialogs::print(warning);
    return said;
}

// The server with no widgets at all: asked for, or there is no display to be had.
int serveHeadless(int argc, char** argv, const halvex::CommandLine& options, const char* why)
{
    QCoreApplication app(argc, argv);
    setNames();
    if (why)
        std::fprintf(stderr,
                     "halvex: %s: running headless. Stop it with Ctrl+C or kill; the "
                     "settings are saved.\n",
                     why);
    return halvex::runHeadless(options.configFile, options.printTo, [](halvex::Server& server) {
        auto control = std::make_unique<halvex::ControlApi>(server);
        announce(*control, server);
        return std::unique_ptr<QObject>(std::move(control));
    });
}

} // namespace

int main(int argc, char** argv)
{
    // The command line client needs neither a display nor a server of its own.
    if (argc > 1 && std::strcmp(argv[1], "ctl") == 0)
        return halvex::runCtl(argc - 1, argv + 1);
    halvex::ignoreOutputSignals();
    halvex::SignalBridge::catchSignals();
    const halvex::CommandLine options = readCommandLine(argc, argv);
    if (options.exitStatus >= 0)
        return options.exitStatus;
    if (options.headless)
        return serveHeadless(argc, argv, options, nullptr);
    if (halvex::noDisplay(argc, argv))
        return serveHeadless(argc, argv, options, "no display found");
    if (!halvex::displayReachable(argc, argv))
        return serveHeadless(argc, argv, options, "the display cannot be reached");

    QApplication app(argc, argv);
    setNames();
    QApplication::setQuitOnLastWindowClosed(false);
    halvex::setApplicationIdentity();
    halvex::installQtTranslations(app);

    // A signal during start-up (a box open, say) closes the boxes; the program then ends
    // as the close box ends it.
    halvex::SignalBridge signals_;
    bool stopping = false;
    QObject::connect(&signals_, &halvex::SignalBridge::terminationRequested, &app,
                     [&stopping, &app] {
                         stopping = true;
                         halvex::dismissDialogsFromNowOn(app);
                     });

    // One server per settings file: a second one would save over the first one's work.
    const QString settingsPath =
        options.configFile.isEmpty() ? halvex::SettingsFile::defaultPath() : options.configFile;
    const halvex::SettingsLock lock(settingsPath);
    if (halvex::servedElsewhere(lock, stopping))
        return 1;

    halvex::THXForm form(options.configFile);
    QObject::connect(&signals_, &halvex::SignalBridge::terminationRequested, &form,
                     &QWidget::close);
    QObject::connect(&form, &halvex::THXForm::closing, &app, &QApplication::quit);
    if (stopping)
        return 0; // the window's end writes the settings
    form.show();
    // The control API beside the window; a listen that fails is told once.
    halvex::ControlApi control(form.server());
    // The window names it too, as the logo's tip: no box, nothing moves.
    if (auto* logo = form.findChild<QWidget*>(QStringLiteral("Image1")))
        logo->setToolTip(announce(control, form.server()));
    QObject::connect(&form, &halvex::THXForm::closing, &control, &halvex::ControlApi::stop);
    return app.exec();
}
