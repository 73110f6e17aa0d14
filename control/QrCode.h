#pragma once

#include <QByteArray>

namespace halvex {

// QR codes (libqrencode, error correction level M) of a short text such as the control
// page's address. Both are empty when the text does not fit in a QR code.

// A compact SVG: black modules on white with a quiet zone of 4 modules; the viewBox
// counts modules, so the picture scales to any size without blurring.
QByteArray qrSvg(const QByteArray& text);

// The code drawn for a terminal with Unicode half blocks, two module rows to a line and a
// quiet zone of 4 modules. The blocks draw the light modules in the terminal's text colour
// and the dark ones are left blank, so it reads on the usual light-on-dark terminal.
QByteArray qrTerminal(const QByteArray& text);

} // namespace halvex
