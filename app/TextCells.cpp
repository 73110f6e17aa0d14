/*
 * Measures text in cells of a monospaced font. Both totals rest on cellWidth: cellsOf sums it over
 * code points, and cellsOfUtf8 decodes and calls cellsOf only when it meets a non-ASCII byte.
 */
#include "app/TextCells.h"

namespace halvex {

int cellWidth(char32_t c)
{
    if (c < 0x300)
        return 1;
    // Checked before the wide ranges, because some marks lie inside them: U+302A gives 0, not 2.
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return 0;
    default:
        break;
    }
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
                      (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
                      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

uint32_t cellsOf(const QString& text)
{
    uint32_t cells = 0;
    forEachCodePoint(text, [&](char32_t c, qsizetype, int) { cells += uint32_t(cellWidth(c)); });
    return cells;
}

uint32_t cellsOfUtf8(const QByteArray& utf8)
{
    for (const char b : utf8) {
        // "é" is two bytes but one cell, so the size no longer serves.
        if (uchar(b) >= 0x80)
            return cellsOf(QString::fromUtf8(utf8));
    }
    return uint32_t(utf8.size());
}

void blankControls(QString& text)
{
    for (QChar& c : text) {
        // Replacing one for one keeps the length and UTF-16 positions unchanged.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u' ';
    }
}

} // namespace halvex
