#pragma once

#include <QByteArray>
#include <QString>

namespace halvex {

// Turns one line of printer bytes into text a person can read in the printer window.
// Printable ASCII stays as it is; control bytes get the caret notation of cat -v and
// less (zero is "^@", escape "^[", delete "^?"), so no byte cuts or hides the line;
// 0x80..0x9F, which have no visible Latin-1 form, become "M-^@".."M-^_"; bytes from
// 0xA0 up are shown as their Latin-1 characters.
// Two control bytes act as on a printer instead: a tab (0x09) moves to the next multiple
// of 8 columns (spaces; every shown character is one column, so "^[" counts two), and a
// form feed (0x0C) stays in the text as U+000C, where the window starts a new page for
// printing; the columns count again from 0 after it.
QString printerLineText(const QByteArray& bytes);
// The same for a piece of a line: column holds the columns shown since the line's start
// (or its last form feed) before the piece, and after it on return.
QString printerLineText(QByteArrayView bytes, qsizetype& column);

// The character by which printerLineText marks a form feed.
inline constexpr char16_t kFormFeed = 0x0C;

} // namespace halvex
