/*
 * Checks formatGeneral15 against the C library's "%.15g". A table holds fixed values with their
 * expected texts, and a second test compares both formatters over a grid of percentages and
 * 200,000 rounds of random doubles. Both tests go through small wrappers that turn a double into a
 * QByteArray, so that results compare byte for byte.
 */
#include "protocol/GeneralFormat.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <cstdio>

using namespace halvex;

namespace {
QByteArray printf15(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}
QByteArray general15(double v)
{
    char text[32];
    // The returned count sets the length, so this wrapper does not rely on a terminating zero.
    return QByteArray(text, qsizetype(formatGeneral15(v, text)));
}
} // namespace

// The percentage text's number format must match "%.15g" to the last digit.
class TestGeneralFormat : public QObject {
    Q_OBJECT
private slots:
    void knownValues_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("whole") << 100.0 << QByteArray("100");
        QTest::newRow("three quarters") << 75.0 << QByteArray("75");
        QTest::newRow("two thirds") << 2.0 / 3.0 * 100.0 << QByteArray("66.6666666666667");
        QTest::newRow("one third") << 1.0 / 3.0 * 100.0 << QByteArray("33.3333333333333");
        // Sixteen nines: rounding to 15 digits carries through the whole number and moves the
        // decimal exponent.
        QTest::newRow("rounds up to a power of ten") << 99.99999999999999 << QByteArray("100");
        QTest::newRow("below one") << 0.5 << QByteArray("0.5");
        QTest::newRow("tiny uses exponent")
            << 2.3283064365386963e-08 << QByteArray("2.3283064365387e-08");
        QTest::newRow("zero") << 0.0 << QByteArray("0");
    }
    void knownValues()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, text);
        QCOMPARE(general15(value), text);
    }

    // Every share that counters can give, and random doubles from 1e-4 to 1e15.
    void matchesPrintf()
    {
        for (int f = 1; f < 300; ++f)
            for (int r = 0; r < 300; ++r) {
                const double p = double(f) / double(f + r) * 100.0;
                QCOMPARE(general15(p), printf15(p));
            }
        // The fixed seed makes a failure repeat on the next run.
        QRandomGenerator rng(20261215);
        for (int i = 0; i < 200000; ++i) {
            // Adding 1 keeps f + r above zero, so p lies above 0 and at most at 100.
            const double f = double(rng.bounded(1u << 31)) + 1;
            const double r = double(rng.bounded(1u << 31));
            const double p = f / (f + r) * 100.0;
            const double any = std::pow(10.0, rng.generateDouble() * 19.0 - 4.0);
            // Below 1024 with at most ten decimals, so the exact value fits in 15 digits and must
            // print unrounded.
            const double tie = double(rng.bounded(1u << 20)) / 1024.0; // exact binary fractions
            for (double v : {p, any, tie})
                QVERIFY2(general15(v) == printf15(v), printf15(v).constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestGeneralFormat)
#include "tst_generalformat.moc"
