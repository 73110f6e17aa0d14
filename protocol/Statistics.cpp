#include "protocol/Statistics.h"

#include <QLocale>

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

Statistics::Statistics(QObject* parent) : QObject(parent)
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
    const double f = texts_[firstTries].toDouble();
    const double r = texts_[retries].toDouble();
    const double s = f + r;
    if (!(s > 0.0))
        return;
    const double p = f / s * 100.0;
    setText(target, QLocale().toString(p, 'g', 15) + QLatin1Char('%'));
}

void Statistics::reset()
{
    for (int f = 0; f < FieldCount; ++f)
        setText(static_cast<Field>(f), startText(static_cast<Field>(f)));
}

} // namespace halvex
