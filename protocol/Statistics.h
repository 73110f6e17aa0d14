#pragma once

#include <QString>
#include <array>
#include <cstdint>

namespace halvex {

// The ten statistics texts of the link; the window's read-only fields show them.
// Counters and percentages are kept as numbers and written out only when a text is
// asked for: requests change them far more often than anyone looks.
class Statistics final {
public:
    // In display order, top to bottom.
    enum Field {
        LastOpCode,
        LastLSN,
        SectorsRead,
        SectorsWritten,
        LastGetStat,
        LastSetStat,
        ReadRetries,
        WriteRetries,
        ReadsOK,
        WritesOK,
        FieldCount
    };

    Statistics();

    const QString& text(Field f) const;
    void setText(Field f, const QString& text);
    // Shows value in decimal.
    void setNumber(Field f, qint64 value);

    static QString labelCaption(Field f);
    static QString startText(Field f);

    // Adds 1 to the integer that the field holds as decimal text.
    void raiseCounter(Field f);
    // Share of first tries among first tries plus retries, written as "<percent>%"
    // with at most 15 significant digits and the locale's decimal separator.
    // Leaves the target alone while the first-try counter reads "0".
    void updatePercentage(Field firstTries, Field retries, Field target);
    // All ten fields back to their start texts.
    void reset();

    // Whether a text may have changed since the last call; clears the mark.
    bool takeChanged()
    {
        const bool changed = changed_;
        changed_ = false;
        return changed;
    }

private:
    // What a field's text is still to be made from.
    enum class Pending : uint8_t { None, Number, Percentage };

    double valueOf(Field f) const;
    static double toNumber(const QString& text);

    mutable std::array<QString, FieldCount> texts_;
    mutable std::array<Pending, FieldCount> pending_{};
    // The field shows numbers_[f] in decimal (its text may still be pending).
    std::array<bool, FieldCount> isNumber_{};
    std::array<qint64, FieldCount> numbers_{};
    std::array<double, FieldCount> percents_{};
    QString decimalPoint_;
    bool changed_ = true;
};

} // namespace halvex
