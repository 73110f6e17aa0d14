#include "drives/formats/BasicText.h"

#include <algorithm>
#include <array>

namespace halvex {

namespace {

// Commands and operators from 0x80: Color BASIC to 0xB4, Extended to 0xCD, Disk to 0xE1,
// Super Extended (the CoCo 3) to 0xF8.
constexpr std::array kCommands{
    // Color BASIC
    "FOR", "GO", "REM", "'", "ELSE", "IF", "DATA", "PRINT", "ON", "INPUT", "END", "NEXT", "DIM",
    "READ", "RUN", "RESTORE", "RETURN", "STOP", "POKE", "CONT", "LIST", "CLEAR", "NEW", "CLOAD",
    "CSAVE", "OPEN", "CLOSE", "LLIST", "SET", "RESET", "CLS", "MOTOR", "SOUND", "AUDIO", "EXEC",
    "SKIPF", "TAB(", "TO", "SUB", "THEN", "NOT", "STEP", "OFF", "+", "-", "*", "/", "^", "AND",
    "OR", ">", "=", "<",
    // Extended Color BASIC
    "DEL", "EDIT", "TRON", "TROFF", "DEF", "LET", "LINE", "PCLS", "PSET", "PRESET", "SCREEN",
    "PCLEAR", "COLOR", "CIRCLE", "PAINT", "GET", "PUT", "DRAW", "PCOPY", "PMODE", "PLAY", "DLOAD",
    "RENUM", "FN", "USING",
    // Disk BASIC
    "DIR", "DRIVE", "FIELD", "FILES", "KILL", "LOAD", "LSET", "MERGE", "RENAME", "RSET", "SAVE",
    "WRITE", "VERIFY", "UNLOAD", "DSKINI", "BACKUP", "COPY", "DSKI$", "DSKO$", "DOS",
    // Super Extended Color BASIC
    "WIDTH", "PALETTE", "HSCREEN", "LPOKE", "HCLS", "HCOLOR", "HPAINT", "HCIRCLE", "HLINE", "HGET",
    "HPUT", "HBUFF", "HPRINT", "ERR", "BRK", "LOCATE", "HSTAT", "HSET", "HRESET", "HDRAW", "CMP",
    "RGB", "ATTR"};

// Functions, after the prefix 0xFF, from 0x80: Color BASIC to 0x93, Extended to 0xA1, Disk
// to 0xA7, Super Extended to 0xAC.
constexpr std::array kFunctions{// Color BASIC
                                "SGN", "INT", "ABS", "USR", "RND", "SIN", "PEEK", "LEN", "STR$",
                                "VAL", "ASC", "CHR$", "EOF", "JOYSTK", "LEFT$", "RIGHT$", "MID$",
                                "POINT", "INKEY$", "MEM",
                                // Extended Color BASIC
                                "ATN", "COS", "TAN", "EXP", "FIX", "LOG", "POS", "SQR", "HEX$",
                                "VARPTR", "INSTR", "TIMER", "PPOINT", "STRING$",
                                // Disk BASIC
                                "CVN", "FREE", "LOC", "LOF", "MKN$", "AS",
                                // Super Extended Color BASIC
                                "LPEEK", "BUTTON", "HPOINT", "ERNO", "ERLIN"};

static_assert(kCommands.size() == 0xF9 - 0x80);
static_assert(kFunctions.size() == 0xAD - 0x80);

constexpr uint8_t kRem = 0x82;
constexpr uint8_t kRemark = 0x83; // the apostrophe
constexpr uint8_t kElse = 0x84;
constexpr uint8_t kData = 0x86;
constexpr uint8_t kFunction = 0xFF;
constexpr int kHeaderBytes = 3; // 0xFF and the program's length

QString hexByte(uint8_t b)
{
    return QStringLiteral("[%1]").arg(b, 2, 16, QChar(u'0')).toUpper();
}

// A byte shown as it stands: printable ASCII as itself, anything else in hex.
QString literal(uint8_t b)
{
    return b >= 0x20 && b < 0x7F ? QString(QChar(b)) : hexByte(b);
}

// One line's text (the bytes between its number and its ending zero) as LIST shows it.
QString listLine(const uint8_t* p, qsizetype n)
{
    QString out;
    bool quoted = false;
    bool data = false; // in a DATA statement's items: literal up to a ':' outside quotes
    for (qsizetype i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (quoted || data) {
            if (b == '"')
                quoted = !quoted;
            else if (b == ':' && !quoted)
                data = false;
            out += literal(b);
            continue;
        }
        if (b == '"') {
            quoted = true;
            out += QChar(u'"');
            continue;
        }
        // ELSE and the apostrophe are stored after a ':' that LIST leaves out.
        if (b == ':' && i + 1 < n && (p[i + 1] == kElse || p[i + 1] == kRemark))
            continue;
        if (b == kFunction) {
            const uint8_t f = i + 1 < n ? p[i + 1] : 0;
            if (f >= 0x80 && f - 0x80 < int(kFunctions.size())) {
                out += QLatin1String(kFunctions[f - 0x80]);
                ++i;
            } else if (f >= 0x80) {
                out += hexByte(b) + hexByte(f); // a function the tables do not know
                ++i;
            } else {
                out += hexByte(b); // what follows is shown on its own
            }
            continue;
        }
        if (b >= 0x80) {
            if (b - 0x80 >= int(kCommands.size())) {
                out += hexByte(b);
                continue;
            }
            out += QLatin1String(kCommands[b - 0x80]);
            if (b == kRem || b == kRemark) {
                // The rest of the line is the remark, never tokens.
                for (++i; i < n; ++i)
                    out += literal(p[i]);
                break;
            }
            data = b == kData;
            continue;
        }
        out += literal(b);
    }
    return out;
}

} // namespace

bool isTokenizedBasic(const QByteArray& bytes)
{
    if (bytes.size() < kHeaderBytes + 2 || uint8_t(bytes[0]) != 0xFF)
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const qsizetype length = p[1] << 8 | p[2];
    if (length < 2 || length > bytes.size() - kHeaderBytes)
        return false;
    // The first line: a link, a number and text ending in a zero, inside the length; or
    // the zero link of an empty program.
    const uint8_t* program = p + kHeaderBytes;
    if ((program[0] | program[1]) == 0)
        return true;
    for (qsizetype i = 4; i < length; ++i)
        if (program[i] == 0)
            return true;
    return false;
}

QString listTokenizedBasic(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    qsizetype n = bytes.size();
    if (n >= kHeaderBytes && p[0] == 0xFF) {
        n = std::min<qsizetype>(n - kHeaderBytes, p[1] << 8 | p[2]);
        p += kHeaderBytes;
    }
    // The lines follow each other: their links (addresses in the CoCo's memory, which LOAD
    // remakes) are only looked at for the zero that ends the program, so no link can loop.
    QString out;
    qsizetype at = 0;
    for (;;) {
        if (at + 2 > n)
            break;
        if ((p[at] | p[at + 1]) == 0)
            return out;
        if (at + 4 > n)
            break;
        const int number = p[at + 2] << 8 | p[at + 3];
        qsizetype end = at + 4;
        while (end < n && p[end] != 0)
            ++end;
        const bool whole = end < n;
        if (whole || end > at + 4) // a cut line: what there is of it
            out += QStringLiteral("%1 %2\n").arg(number).arg(listLine(p + at + 4, end - at - 4));
        if (!whole)
            break;
        at = end + 1;
    }
    return out + QStringLiteral("[the program ends early]\n");
}

QString fileText(const DiskFile& entry, const QByteArray& bytes)
{
    // Only Disk BASIC's program type (or a file of no Disk BASIC type) stored binary can
    // hold a tokenized program.
    const bool mayBeProgram = !entry.ascii && entry.type != QStringLiteral("BASIC data") &&
                              entry.type != QStringLiteral("machine language") &&
                              entry.type != QStringLiteral("text");
    if (mayBeProgram && isTokenizedBasic(bytes))
        return listTokenizedBasic(bytes);
    QString out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        if (b == '\r') {
            out += QChar(u'\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else if (b == '\n' || b == '\t') {
            out += QChar(b);
        } else if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {
            out += hexByte(b);
        } else {
            out += QChar(b);
        }
    }
    return out;
}

} // namespace halvex
