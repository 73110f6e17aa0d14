// Halvex Server: lends a Color Computer four drives, a printer and a clock over a serial cable.
#include "app/FileSizeSignal.h"
#include "app/HXServer.h"
#include "app/SignalBridge.h"

#include <QApplication>

int main(int argc, char** argv)
{
    halvex::ignoreFileSizeSignal();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("halvex"));
    QApplication::setQuitOnLastWindowClosed(false);

    halvex::THXForm form;
    halvex::SignalBridge signals_;
    QObject::connect(&signals_, &halvex::SignalBridge::terminationRequested, &form, &QWidget::close);
    QObject::connect(&form, &halvex::THXForm::closing, &app, &QApplication::quit);
    form.show();
    return app.exec();
}
