#pragma once

#include <QString>

class QWidget;

namespace halvex {

// The program's standard error report: a non-blocking message box with the error's
// text, opened once the current event (a port notification, say) has returned.
void showErrorBox(QWidget* parent, const QString& text);

} // namespace halvex
