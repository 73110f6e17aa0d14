// Halvex Server: lends a Color Computer four drives, a printer and a clock over a serial cable.
#include "app/HXServer.h"
#include "app/SignalBridge.h"
#include "server/CommandLine.h"
#include "server/HeadlessService.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv)
{
    // With no display (or asked to), the server runs with no widgets at all.
    const bool headless = halvex::wantsHeadless(argc, argv);
    std::unique_ptr<QCoreApplication> app;
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvex"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HALVEX_VERSION));

    const halvex::CommandLine options = halvex::parseCommandLine(QCoreApplication::arguments());
    if (options.exitStatus >= 0)
        return options.exitStatus;
    if (headless)
        return halvex::runHeadless(options.configFile, options.printTo);

    QApplication::setQuitOnLastWindowClosed(false);
    halvex::SignalBridge signals_;
    halvex::THXForm form(options.configFile);
    QObject::connect(&signals_, &halvex::SignalBridge::terminationRequested, &form, &QWidget::close);
    QObject::connect(&form, &halvex::THXForm::closing, app.get(), &QCoreApplication::quit);
    form.show();
    return QCoreApplication::exec();
}
