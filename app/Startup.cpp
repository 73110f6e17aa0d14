#include "app/Startup.h"

#include "resources/Artwork.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstring>

namespace halvex {

namespace {

// Rejects each dialog once it shows; queued, so that the dialog's own exec has started.
class DialogDismisser final : public QObject {
public:
    using QObject::QObject;
    static void dismiss(QDialog* dialog)
    {
        QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* dialog = qobject_cast<QDialog*>(watched))
                dismiss(dialog);
        return false;
    }
};

bool hasPlatformArgument(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

} // namespace

void chooseHeadlessWithoutDisplay(int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || hasPlatformArgument(argc, argv))
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    std::fputs("halvex: no display found: running headless (offscreen). Stop it with Ctrl+C or "
               "kill; the settings are saved.\n",
               stderr);
}

void setApplicationIdentity()
{
    QApplication::setWindowIcon(windowIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("halvex"));
}

void installQtTranslations(QApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (translator->load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

void dismissDialogsFromNowOn(QApplication& app)
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    app.installEventFilter(new DialogDismisser(&app));
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
            DialogDismisser::dismiss(dialog);
}

} // namespace halvex
