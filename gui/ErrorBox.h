#pragma once

#include <QString>

class QWidget;

namespace halvex {

// The program's standard error report: a non-blocking message box with the error's
// text, opened once the current event (a port notification, say) has returned.
void showErrorBox(QWidget* parent, const QString& text);

// A plain message box: the text, one OK button, no icon, titled with the program's
// name. Modal; returns when the operator has closed it (or parent has gone).
void showMessageBox(QWidget* parent, const QString& text);

} // namespace halvex
