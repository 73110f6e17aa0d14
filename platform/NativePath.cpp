/*
 * Converts file names between bytes and QString without loss. pathFromNative decodes each valid
 * UTF-8 sequence and turns any other byte into a lone low surrogate; nativePath looks for those
 * surrogates and encodes the runs between them as UTF-8.
 */
#include "platform/NativePath.h"

namespace halvex {

namespace {

constexpr char16_t kEscapeBase = 0xDC00; // byte b (0x80..0xFF) <-> U+DC00 + b

// The length of the valid UTF-8 sequence at bytes[i], or 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
qsizetype validSequence(QByteArrayView bytes, qsizetype i, char32_t& code)
{
    const auto b0 = uint8_t(bytes[i]);
    qsizetype length = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 could start only overlong forms, so the range begins at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, code = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, code = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, code = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    for (qsizetype k = 1; k < length; ++k) {
        const auto b = uint8_t(bytes[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (b & 0x3F);
    }
    // Surrogates must be refused: ED B3 A9 would decode to U+DCE9, which nativePath would write
    // back as the single byte E9.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QString pathFromNative(QByteArrayView bytes)
{
    QString path;
    path.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const auto b = uint8_t(bytes[i]);
        if (b < 0x80) {
            path += QChar(char16_t(b));
            ++i;
            continue;
        }
        char32_t code = 0;
        if (const qsizetype length = validSequence(bytes, i, code)) {
            if (code >= 0x10000) {
                path += QChar(QChar::highSurrogate(code));
                path += QChar(QChar::lowSurrogate(code));
            } else {
                path += QChar(char16_t(code));
            }
            i += length;
        } else {
            // Only this byte is escaped, and decoding resumes at the next one, which may start a
            // valid sequence.
            path += QChar(char16_t(kEscapeBase + b));
            ++i;
        }
    }
    return path;
}

QByteArray nativePath(const QString& path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype start = 0; // first character not yet encoded
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        // A low surrogate after a high one is half of a real character: U+1F4E9 is D83D DCE9, and
        // its second half must not become byte E9.
        const bool escaped = c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF &&
                             !(i > 0 && path.at(i - 1).isHighSurrogate());
        if (!escaped)
            continue;
        bytes += QStringView(path).mid(start, i - start).toUtf8();
        bytes += char(c - kEscapeBase);
        start = i + 1;
    }
    bytes += QStringView(path).mid(start).toUtf8();
    return bytes;
}

} // namespace halvex
