#include "protocol/Statistics.h"

#include "protocol/GeneralFormat.h"

#include <QLocale>

namespace halvex {

namespace {
struct FieldInfo {
    const char* caption;
    const char* start;
};
constexpr FieldInfo kFields[Statistics::FieldCount] = {
    {"Last OpCode:", "NONE"},  {"Last LSN:", "0"},      {"Sectors Read:", "0"},
    {"Sectors Written:", "0"}, {"Last GetStat:", "0"},  {"Last SetStat:", "0"},
    {"Read Retries:", "0"},    {"Write Retries:", "0"}, {"% Reads OK:", "0"},
    {"% Writes OK:", "0"},
};
// Counters hold decimal integers the program wrote itself; this reads them without the
// allocations of a general number parse. False for any other text.
bool parseDecimal(const QString& text, qint64& value)
{
    const qsizetype n = text.size();
    qsizetype i = (n > 0 && text[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == n || n - i > 18)
        return false;
    qint64 v = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
    }
    value = text[0] == QLatin1Char('-') ? -v : v;
    return true;
}

} // namespace

Statistics::Statistics() : decimalPoint_(QLocale().decimalPoint())
{
    for (int f = 0; f < FieldCount; ++f)
        texts_[f] = QString::fromLatin1(kFields[f].start);
}

QString Statistics::labelCaption(Field f)
{
    return QString::fromLatin1(kFields[f].caption);
}
QString Statistics::startText(Field f)
{
    return QString::fromLatin1(kFields[f].start);
}

const QString& Statistics::text(Field f) const
{
    switch (pending_[f]) {
    case Pending::None:
        break;
    case Pending::Number:
        texts_[f] = QString::number(numbers_[f]);
        break;
    case Pending::Percentage: {
        // The general format with 15 significant digits (as "%.15g"); only the decimal
        // separator is the locale's.
        char text[40];
        std::size_t length = formatGeneral15(percents_[f], text);
        text[length++] = '%';
        texts_[f] = QString::fromLatin1(text, qsizetype(length));
        if (decimalPoint_ != QLatin1String("."))
            texts_[f].replace(QLatin1Char('.'), decimalPoint_);
        break;
    }
    }
    pending_[f] = Pending::None;
    return texts_[f];
}

void Statistics::setText(Field f, const QString& text)
{
    if (pending_[f] == Pending::None && texts_[f] == text)
        return; // nothing to show: most requests repeat the last opcode
    texts_[f] = text;
    pending_[f] = Pending::None;
    isNumber_[f] = false;
    changed_ = true;
}

void Statistics::setNumber(Field f, qint64 value)
{
    if (isNumber_[f] && numbers_[f] == value)
        return;
    numbers_[f] = value;
    isNumber_[f] = true;
    pending_[f] = Pending::Number;
    changed_ = true;
}

void Statistics::raiseCounter(Field f)
{
    if (!isNumber_[f]) {
        qint64 parsed = 0;
        const QString& shown = text(f);
        numbers_[f] = parseDecimal(shown, parsed) ? qint32(parsed) : shown.toInt();
        isNumber_[f] = true;
    }
    // Counters are 32-bit signed; wrap like the integer they stand for instead of overflowing.
    setNumber(f, static_cast<qint32>(static_cast<quint32>(numbers_[f]) + 1u));
}

void Statistics::updatePercentage(Field firstTries, Field retries, Field target)
{
    const bool noFirstTries =
        isNumber_[firstTries] ? numbers_[firstTries] == 0 : text(firstTries) == QLatin1String("0");
    if (noFirstTries)
        return;
    const double f = valueOf(firstTries);
    const double s = f + valueOf(retries);
    if (!(s > 0.0))
        return;
    percents_[target] = f / s * 100.0;
    pending_[target] = Pending::Percentage;
    isNumber_[target] = false;
    changed_ = true;
}

double Statistics::valueOf(Field f) const
{
    return isNumber_[f] ? double(numbers_[f]) : toNumber(text(f));
}

double Statistics::toNumber(const QString& text)
{
    // Parsing counters as integers is exact and much cheaper than a locale-aware
    // floating-point parse.
    qint64 n = 0;
    return parseDecimal(text, n) ? double(n) : QLocale().toDouble(text);
}

void Statistics::reset()
{
    for (int f = 0; f < FieldCount; ++f)
        setText(static_cast<Field>(f), startText(static_cast<Field>(f)));
}

} // namespace halvex
