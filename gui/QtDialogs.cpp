#include "gui/QtDialogs.h"

#include "gui/ErrorBox.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace halvex {

// A box during start-up has no parent: as a parent, the hidden window would get its native
// window before its position is applied, and appear a frame's height too high.
QWidget* QtDialogs::owner() const
{
    return parent_ && parent_->isVisible() ? parent_.data() : nullptr;
}

void QtDialogs::message(const QString& text)
{
    showMessageBox(owner(), text);
}

void QtDialogs::warning(const QString& text)
{
    QMessageBox::warning(owner(), QStringLiteral("Warning"), text);
}

void QtDialogs::error(const QString& text)
{
    showErrorBox(parent_, text);
}

QString QtDialogs::chooseFile(const QString& title, const QStringList& filters,
                              const QString& folder)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent_, title, folder);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile); // a new name makes a blank disk
    dialog->setNameFilters(filters);
    if (!filters.isEmpty())
        dialog->selectNameFilter(filters.first());
    QString chosen;
    if (dialog->exec() == QDialog::Accepted && dialog && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().first();
    delete dialog;
    return chosen;
}

QString QtDialogs::chooseItem(const QString& title, const QString& label, const QStringList& items)
{
    bool ok = false;
    const QString chosen = QInputDialog::getItem(owner(), title, label, items, 0, false, &ok);
    return ok ? chosen : QString();
}

QString QtDialogs::askText(const QString& title, const QString& label, const QString& text)
{
    bool ok = false;
    const QString typed =
        QInputDialog::getText(owner(), title, label, QLineEdit::Normal, text, &ok);
    return ok ? typed.trimmed() : QString();
}

bool QtDialogs::confirm(const QString& question)
{
    return QMessageBox::question(owner(), QStringLiteral("Halvex Server"), question) ==
           QMessageBox::Yes;
}

} // namespace halvex
