#pragma once

#include <QByteArray>
#include <QString>

namespace halvex {

// Turns one line of printer bytes into text a person can read in the printer window.
// Printable ASCII stays as it is; control bytes get the caret notation of cat -v and
// less (zero is "^@", escape "^[", delete "^?"), so no byte cuts or hides the line;
// 0x80..0x9F, which have no visible Latin-1 form, become "M-^@".."M-^_"; bytes from
// 0xA0 up are shown as their Latin-1 characters.
QString printerLineText(const QByteArray& bytes);

} // namespace halvex
