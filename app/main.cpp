// Halvex Server: lends a Color Computer four drives, a printer and a clock over a serial cable.
#include "app/FileSizeSignal.h"
#include "app/HXServer.h"
#include "app/SignalBridge.h"
#include "app/Startup.h"

#include <QApplication>

int main(int argc, char** argv)
{
    halvex::ignoreFileSizeSignal();
    halvex::SignalBridge::catchSignals();
    halvex::chooseHeadlessWithoutDisplay(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("halvex"));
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

    halvex::THXForm form;
    QObject::connect(&signals_, &halvex::SignalBridge::terminationRequested, &form, &QWidget::close);
    QObject::connect(&form, &halvex::THXForm::closing, &app, &QApplication::quit);
    if (stopping)
        return 0; // the window's end writes the settings
    form.show();
    return app.exec();
}
