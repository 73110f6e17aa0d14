/*
 * Converts printer bytes to one line of escaped text and back. Encoding goes byte by byte, and
 * decoding looks up to three characters past a backslash; neither keeps state between calls.
 */
#include "server/PrintBufferCodec.h"

namespace halvex {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QByteArray encodePrintBuffer(const QByteArray& bytes)
{
    QByteArray text;
    text.reserve(bytes.size() + bytes.size() / 4);
    const qsizetype last = bytes.size() - 1;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Unsigned, so that for 0xE9 the index b >> 4 below is 14 and not negative.
        const auto b = uint8_t(bytes[i]);
        switch (b) {
        case '\\':
            text.append("\\\\");
            continue;
        case '\r':
            text.append("\\r");
            continue;
        case '\n':
            text.append("\\n");
            continue;
        case '\t':
            text.append("\\t");
            continue;
        default:
            break;
        }
        // Three spaces become \x20, a plain space and \x20: the escapes at the ends shield the
        // inner one from trimming.
        const bool edgeSpace = b == ' ' && (i == 0 || i == last);
        if (b < 0x20 || b >= 0x7F || edgeSpace) {
            text.append("\\x");
            text.append(hexDigits[b >> 4]);
            text.append(hexDigits[b & 0x0F]);
        } else {
            text.append(char(b));
        }
    }
    return text;
}

QByteArray decodePrintBuffer(const QByteArray& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        // A backslash in last place has nothing after it to read, so it is kept.
        if (c != '\\' || i + 1 == n) {
            bytes.append(c);
            continue;
        }
        const char e = text[i + 1];
        if (e == '\\' || e == 'r' || e == 'n' || e == 't') {
            bytes.append(e == '\\' ? '\\' : e == 'r' ? '\r' : e == 'n' ? '\n' : '\t');
            ++i;
        } else if (e == 'x' && i + 3 < n && hexValue(text[i + 2]) >= 0 &&
                   hexValue(text[i + 3]) >= 0) {
            // For \x1B this is 1 << 4 | 11, which is 27; i skips x and both digits, and the loop
            // steps past the backslash.
            bytes.append(char(hexValue(text[i + 2]) << 4 | hexValue(text[i + 3])));
            i += 3;
        } else {
            // Only the backslash is consumed here, so \q comes out as both characters.
            bytes.append(c); // not an escape: a plain backslash
        }
    }
    return bytes;
}

} // namespace halvex
