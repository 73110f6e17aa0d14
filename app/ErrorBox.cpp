/*
 * Waits for the event loop through a zero-delay timer; the QPointer turns null if the parent dies
 * meanwhile, and the box then opens without one.
 */
#include "app/ErrorBox.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace halvex {

void showErrorBox(QWidget* parent, const QString& text)
{
    QPointer<QWidget> owner(parent);
    QTimer::singleShot(0, [owner, text] {
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text,
                                    QMessageBox::Ok, owner);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
}

} // namespace halvex
