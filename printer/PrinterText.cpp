/*
 * Converts raw printer bytes to visible text in one pass, tracking the column so that tabs also
 * line up across pieces of one line.
 */
#include "printer/PrinterText.h"

namespace halvex {

QString printerLineText(const QByteArray& bytes)
{
    qsizetype column = 0;
    return printerLineText(QByteArrayView(bytes), column);
}

QString printerLineText(QByteArrayView bytes, qsizetype& column)
{
    constexpr int kTabStop = 8;
    QString text;
    text.reserve(bytes.size());
    // Where the columns count from: the line, or its last form feed.
    qsizetype lineStart = -column;
    for (const char ch : bytes) {
        const auto b = uint8_t(ch);
        if (b == '\t') {
            // A tab adds 1 to 8 spaces: 5 at column 3, 8 at column 8.
            const qsizetype column = text.size() - lineStart;
            text += QString(kTabStop - column % kTabStop, QLatin1Char(' '));
        } else if (b == kFormFeed) {
            text += QChar(kFormFeed);
            lineStart = text.size();
        } else if (b < 0x20) {
            // Escape, 0x1B, becomes 0x5B, which is "[".
            text += QLatin1Char('^');
            text += QLatin1Char(char(b + 0x40));
        } else if (b == 0x7f) {
            text += QLatin1String("^?");
        } else if (b >= 0x80 && b < 0xa0) {
            text += QLatin1String("M-^");
            text += QLatin1Char(char(b - 0x80 + 0x40));
        } else {
            text += QChar(b); // ASCII and Latin-1 share their code points with Unicode
        }
    }
    // lineStart is negative while the line began in an earlier piece: column 5 and three more
    // characters give 3 - (-5) = 8.
    column = text.size() - lineStart;
    return text;
}

} // namespace halvex
