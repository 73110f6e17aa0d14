#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>

#include <cstdint>

// How many character cells text takes in a monospaced font, and how it wraps onto rows
// of a given number of cells: the activity log's measures, free of widgets.
namespace halvex {

// Character cells that a code point takes in a monospaced font: none for combining marks
// and invisible format characters, two for East Asian wide and full-width characters and
// emoji, one for everything else (control characters are drawn as one blank cell).
int cellWidth(char32_t c);

// Cells of the whole text.
uint32_t cellsOf(const QString& text);
// Cells of UTF-8 text; for plain ASCII that is its size, found without decoding.
uint32_t cellsOfUtf8(const QByteArray& utf8);

// Control characters would move the pen; they are drawn as blanks.
void blankControls(QString& text);

// Calls fn(codePoint, utf16Index, utf16Length) for every code point of text; a surrogate
// without its partner is a code point of its own.
template <typename Fn> void forEachCodePoint(const QString& text, Fn&& fn)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t c = text[i].unicode();
        int len = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            len = 2;
        }
        fn(c, i, len);
        i += len;
    }
}

// Wraps text onto rows of at most `columns` cells, breaking anywhere between characters,
// and calls row(start, length) in UTF-16 units for each row; returns the number of rows.
// An empty text is one row; a character wider than a whole row gets a row of its own.
template <typename Fn> int wrapRows(const QString& text, int columns, Fn&& row)
{
    int rows = 0;
    qsizetype start = 0;
    int used = 0;
    forEachCodePoint(text, [&](char32_t c, qsizetype i, int) {
        const int w = cellWidth(c);
        if (used > 0 && used + w > columns) {
            row(start, i - start);
            ++rows;
            start = i;
            used = 0;
        }
        used += w;
    });
    row(start, text.size() - start);
    return rows + 1;
}

} // namespace halvex
