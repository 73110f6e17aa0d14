/*
 * Shows message boxes and a file picker over parent_. The dialogs created here run a nested event
 * loop in exec(), during which parent_ may be destroyed and take its child dialog along; QPointer
 * then turns null, and deleting null does nothing.
 */
#include "app/QtDialogs.h"

#include "app/ErrorBox.h"

#include <QFileDialog>
#include <QMessageBox>

namespace halvex {

void QtDialogs::message(const QString& text)
{
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Information,
                                                QStringLiteral("Halvex Server"), text,
                                                QMessageBox::Ok, parent_);
    box->exec();
    delete box; // already gone if its window went while the box was open
}

void QtDialogs::warning(const QString& text)
{
    QMessageBox::warning(parent_, QStringLiteral("Warning"), text);
}

void QtDialogs::error(const QString& text) { showErrorBox(parent_, text); }

QString QtDialogs::chooseFile(const QString& title, const QStringList& filters)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent_, title);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile); // a new name makes a blank disk
    dialog->setNameFilters(filters);
    if (!filters.isEmpty())
        dialog->selectNameFilter(filters.first());
    QString chosen;
    // The pointer is tested again after exec(), before the dialog is asked for its files.
    // Cancelling leaves chosen empty, which callers receive as no choice.
    if (dialog->exec() == QDialog::Accepted && dialog && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().first();
    delete dialog;
    return chosen;
}

} // namespace halvex
