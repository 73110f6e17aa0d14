#pragma once

#include <QObject>
#include <QString>
#include <array>

namespace halvex {

// The ten statistics texts of the link; the window's read-only fields show them.
class Statistics final : public QObject {
    Q_OBJECT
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

    explicit Statistics(QObject* parent = nullptr);

    const QString& text(Field f) const { return texts_[f]; }
    void setText(Field f, const QString& text);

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

signals:
    void textChanged(halvex::Statistics::Field field, const QString& text);

private:
    static double toNumber(const QString& text);

    std::array<QString, FieldCount> texts_;
    QString decimalPoint_;
};

} // namespace halvex
