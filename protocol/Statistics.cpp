#include "protocol/Statistics.h"

#include <QLocale>

#include <charconv>

namespace halvex {

namespace {
struct FieldInfo {
    const char* caption;
    const char* start;
};
constexpr FieldInfo kFields[Statistics::FieldCount] = {
    {"Last OpCode:", "NONE"},   {"Last LSN:", "0"},      {"Sectors Read:", "0"},
    {"Sectors Written:", "0"},  {"Last GetStat:", "0"},  {"Last SetStat:", "0"},
    {"Read Retries:", "0"},     {"Write Retries:", "0"}, {"% Reads OK:", "0"},
    {"% Writes OK:", "0"},
};
} // namespace

Statistics::Statistics(QObject* parent)
    : QObject(parent), decimalPoint_(QLocale().decimalPoint())
{
    for (int f = 0; f < FieldCount; ++f)
        texts_[f] = QString::fromLatin1(kFields[f].start);
}

QString Statistics::labelCaption(Field f) { return QString::fromLatin1(kFields[f].caption); }
QString Statistics::startText(Field f) { return QString::fromLatin1(kFields[f].start); }

void Statistics::setText(Field f, const QString& text)
{
    texts_[f] = text;
    emit textChanged(f, texts_[f]);
}

void Statistics::raiseCounter(Field f)
{
    // Counters are 32-bit signed; wrap like the integer they stand for instead of overflowing.
    const qint32 value = texts_[f].toInt();
    setText(f, QString::number(static_cast<qint32>(static_cast<quint32>(value) + 1u)));
}

void Statistics::updatePercentage(Field firstTries, Field retries, Field target)
{
    if (texts_[firstTries] == QLatin1String("0"))
        return;
    const double f = toNumber(texts_[firstTries]);
    const double r = toNumber(texts_[retries]);
    const double s = f + r;
    if (!(s > 0.0))
        return;
    const double p = f / s * 100.0;
    // The general format with 15 significant digits (as "%.15g"); only the decimal
    // separator is the locale's.
    char text[48];
    char* end = std::to_chars(text, text + sizeof text - 1, p, std::chars_format::general, 15).ptr;
    *end++ = '%';
    QString result = QString::fromLatin1(text, end - text);
    if (decimalPoint_ != QLatin1String("."))
        result.replace(QLatin1Char('.'), decimalPoint_);
    setText(target, result);
}

double Statistics::toNumber(const QString& text)
{
    // Counters hold integers the program wrote itself; parsing them as such is exact
    // and much cheaper than a locale-aware floating-point parse.
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? double(n) : QLocale().toDouble(text);
}

void Statistics::reset()
{
    for (int f = 0; f < FieldCount; ++f)
        setText(static_cast<Field>(f), startText(static_cast<Field>(f)));
}

} // namespace halvex
