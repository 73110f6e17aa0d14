// Halvex Server: lends a Color Computer four drives, a printer and a clock over a serial cable.
#include "platform/OutputSignals.h"
#include "app/HXServer.h"
#include "platform/SignalBridge.h"
#include "app/Startup.h"
#include "app/CommandLine.h"
#include "headless/HeadlessService.h"

#include <QApplication>

#include <cstdio>

namespace {

void setNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("halvex"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVEX_VERSION));
}

// The server with no widgets at all: asked for, or there is no display.
int serveHeadless(int argc, char** argv, bool asked)
{
    QCoreApplication app(argc, argv);
    setNames();
    const halvex::CommandLine options = halvex::parseCommandLine(QCoreApplication::arguments());
    if (options.exitStatus >= 0)
        return options.exitStatus;
    if (!asked)
        std::fputs("halvex: no display found: running headless. Stop it with Ctrl+C or kill; the "
                   "settings are saved.\n",
                   stderr);
    return halvex::runHeadless(options.configFile, options.printTo);
}

} // namespace

int main(int argc, char** argv)
{
    halvex::ignoreOutputSignals();
    halvex::SignalBridge::catchSignals();
    const bool asked = halvex::headlessAsked(argc, argv);
    if (asked || halvex::noDisplay(argc, argv))
        return serveHeadless(argc, argv, asked);

    QApplication app(argc, argv);
    setNames();
    const halvex::CommandLine options = halvex::parseCommandLine(QCoreApplication::arguments());
    if (options.exitStatus >= 0)
        return options.exitStatus;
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

    halvex::THXForm form(options.configFile);
    QObject::connect(&signals_, &halvex::SignalBridge::terminationRequested, &form, &QWidget::close);
    QObject::connect(&form, &halvex::THXForm::closing, &app, &QApplication::quit);
    if (stopping)
        return 0; // the window's end writes the settings
    form.show();
    return app.exec();
}
