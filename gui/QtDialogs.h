/*
 * Puts the Dialogs interface on screen for the operator: three kinds of message, and three
 * questions whose answers come back as strings.
 */
#pragma once

#include "server/Dialogs.h"

#include <QPointer>
#include <QWidget>

namespace halvex {

// The operator's boxes and dialogs as Qt widgets, owned by parent's window.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}

    void message(const QString& text) override;
    void warning(const QString& text) override;
    void error(const QString& text) override;
    QString chooseFile(const QString& title, const QStringList& filters,
                       const QString& folder = QString()) override;
    QString chooseItem(const QString& title, const QString& label,
                       const QStringList& items) override;
    QString askText(const QString& title, const QString& label, const QString& text) override;

private:
    QWidget* owner() const;
    // Becomes null by itself when the widget is destroyed, so a dialog asked for later finds no
    // parent instead of a dangling pointer.
    QPointer<QWidget> parent_;
};

} // namespace halvex
