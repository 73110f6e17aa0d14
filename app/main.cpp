// halvex-window: the window program of Halvex Server, which lends a Color Computer four
// drives, a printer and a clock over a serial cable. `halvex` starts it when a window is
// asked for; with no display it is `halvex` that serves headless.
#include "app/CommandLine.h"
#include "app/HXServer.h"
#include "app/Startup.h"
#include "control/ControlAnnounce.h"
#include "control/ControlApi.h"
#include "gui/ErrorBox.h"
#include "platform/OutputSignals.h"
#include "platform/SignalBridge.h"
#include "server/Server.h"
#include "server/SettingsFile.h"
#include "server/SettingsLock.h"

#include <QApplication>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv)
{
    halvex::ignoreOutputSignals();
    halvex::SignalBridge::catchSignals();
    const halvex::CommandLine options = readCommandLine(argc, argv);
    if (options.exitStatus >= 0)
        return options.exitStatus;
    if (options.headless || halvex::noDisplay(argc, argv)) {
        std::fputs("halvex-window: shows the window on a display; \"halvex --headless\" serves "
                   "without one.\n",
                   stderr);
        return 2;
    }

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
    const halvex::BytePath settingsPath =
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
        logo->setToolTip(halvex::startAndAnnounce(control, form.server()));
    QObject::connect(&form, &halvex::THXForm::closing, &control, &halvex::ControlApi::stop);
    return app.exec();
}
