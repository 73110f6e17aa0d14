/*
 * Turns a short text into a QR code and draws it either as an SVG picture or as lines for a
 * terminal. Both drawings start from encode(), which returns a square grid with the quiet zone
 * already round it, so neither adds a margin of its own. An empty text, or one the library
 * refuses, gives a grid of size 0, and both drawings then come out empty.
 */
#include "control/QrCode.h"

#include <qrencode.h>

#include <memory>
#include <vector>

namespace halvex {

namespace {

constexpr int kQuietZone = 4;

// The modules of the code, row by row, quiet zone included: true for dark.
struct Modules {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const
    {
        // Anything outside the grid counts as light, which is what ends the run loop in qrSvg at
        // the right edge.
        return x >= 0 && y >= 0 && x < size && y < size && dark[size_t(y * size + x)];
    }
};

Modules encode(const QByteArray& text)
{
    Modules m;
    // Version 0 lets the library pick the smallest code that fits. The deleter frees the result on
    // both ways out.
    const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code || text.isEmpty())
        return m;
    // The smallest code is 21 modules wide, which gives 21 + 8 = 29 here.
    m.size = code->width + 2 * kQuietZone;
    m.dark.assign(size_t(m.size) * size_t(m.size), false);
    // Only bit 0 of a library byte tells dark from light; the others describe the module's role.
    // Module (0, 0) lands at (4, 4).
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            m.dark[size_t((y + kQuietZone) * m.size + x + kQuietZone)] =
                code->data[y * code->width + x] & 1;
    return m;
}

} // namespace

QByteArray qrSvg(const QByteArray& text)
{
    const Modules m = encode(text);
    if (m.size == 0)
        return {};
    const QByteArray n = QByteArray::number(m.size);
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + ' ' + n +
                     "\" shape-rendering=\"crispEdges\"><rect width=\"" + n + "\" height=\"" + n +
                     "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    // One rectangle for each run of dark modules in a row.
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size;) {
            if (!m.at(x, y)) {
                ++x;
                continue;
            }
            int run = 1;
            while (m.at(x + run, y))
                ++run;
            // A run of 7 at x 4, y 4 becomes "M4 4h7v1h-7z": right, down one, back and close.
            const QByteArray r = QByteArray::number(run);
            svg += 'M' + QByteArray::number(x) + ' ' + QByteArray::number(y) + 'h' + r + "v1h-" +
                   r + 'z';
            x += run;
        }
    return svg + "\"/></svg>\n";
}

QByteArray qrTerminal(const QByteArray& text)
{
    const Modules m = encode(text);
    QByteArray out;
    // The size is odd for a standard QR code, so the last line has only a top row: 29 rows make 15
    // lines.
    for (int y = 0; y < m.size; y += 2) {
        for (int x = 0; x < m.size; ++x) {
            // Light is drawn; past the last row is the terminal's own (dark) background.
            const bool top = !m.at(x, y);
            const bool bottom = y + 1 < m.size && !m.at(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += '\n';
    }
    return out;
}

} // namespace halvex
