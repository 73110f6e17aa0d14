#include "gui/ErrorBox.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace halvex {

void showErrorBox(QWidget* parent, const QString& text)
{
    // Also on standard error, where a headless run (no one to see a box) shows it.
    std::fprintf(stderr, "halvex: %s\n", qPrintable(text));
    QPointer<QWidget> owner(parent);
    QTimer::singleShot(0, [owner, text] {
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text,
                                    QMessageBox::Ok, owner);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

void showMessageBox(QWidget* parent, const QString& text)
{
    QPointer<QMessageBox> box = new QMessageBox(
        QMessageBox::NoIcon, QStringLiteral("Halvex Server"), text, QMessageBox::Ok, parent);
    box->exec();
    delete box; // already gone if the parent went while the box was open
}

} // namespace halvex
