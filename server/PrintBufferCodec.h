#pragma once

#include <QByteArray>

namespace halvex {

// Pending printer output holds any byte the CoCo sent, but a settings value is one line of
// text. The stored form keeps printable ASCII as it is and writes everything else as a
// backslash escape, so the value never holds a line break and reads back byte for byte:
//   \\  backslash        \r  carriage return   \n  line feed   \t  tab
//   \xHH any other byte below 0x20, 0x7F and up, and a space at either end of the value
// (the file format trims white space around values).
QByteArray encodePrintBuffer(const QByteArray& bytes);

// Reverses encodePrintBuffer. A backslash that starts no escape above (say from a
// hand-edited file) is kept as a plain backslash.
QByteArray decodePrintBuffer(const QByteArray& text);

} // namespace halvex
