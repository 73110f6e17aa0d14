/*
 * Sets the application's identity, loads Qt's own translations and decides what happens to dialogs
 * when the program must stop. After dismissDialogsFromNowOn, an application-wide event filter
 * rejects dialogs as they show. servedElsewhere only reports a held lock; its caller ends the
 * program.
 */
#include "app/Startup.h"

#include "gui/Artwork.h"
#include "server/Dialogs.h"
#include "server/SettingsLock.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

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

} // namespace

void setApplicationIdentity()
{
    QApplication::setWindowIcon(windowIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("halvex"));
}

void installQtTranslations(QApplication& app)
{
    // Parented to app, since installTranslator takes no ownership and the translator must outlive
    // this function.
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
    // A second termination signal must not add another filter, which would reject each dialog
    // twice.
    if (installed)
        return;
    installed = true;
    app.installEventFilter(new DialogDismisser(&app));
    // The filter sees only later Show events, so dialogs already open are rejected here.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
            DialogDismisser::dismiss(dialog);
}

bool servedElsewhere(const SettingsLock& lock, bool stopping)
{
    if (lock.acquired())
        return false;
    StderrDialogs::print(lock.inUseText());
    // The box runs its own event loop, so a termination signal can still arrive and dismiss it.
    if (!stopping)
        QMessageBox::critical(nullptr, QStringLiteral("Halvex Server"), lock.inUseText());
    return true;
}

} // namespace halvex
