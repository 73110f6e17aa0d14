#include "server/LedClock.h"

#include <QTest>

#include <chrono>

using namespace halvex;
using namespace std::chrono_literals;
using Led = LedClock::Led;

// When the drives' LEDs go on, change colour and go out, on a clock the test moves.
class TestLedClock : public QObject {
    Q_OBJECT
private slots:
    void accesses_data();
    void accesses();
    void waitRoundsUp();
};

namespace {

const LedClock::Clock::time_point kStart{};

} // namespace

void TestLedClock::accesses_data()
{
    // steps: triples of when (ms from the start), what (-1: only a look at the clock,
    // 0: a read of drive 0, 1: a write) and the LED time the access asks for.
    // expected, a triple per step: the colour it changed to (0: none, 1: green, 2: red),
    // whether it went out then, and the milliseconds until it next would (-1: never).
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("a read lights green for its time")
        << QList<int>{0, 0, 100, 99, -1, 0, 100, -1, 0} << QList<int>{1, 0, 100, 0, 0, 1, 0, 1, -1};
    QTest::newRow("reads in a row keep it lit, told once")
        << QList<int>{0, 0, 100, 60, 0, 100, 120, 0, 100, 219, -1, 0, 220, -1, 0}
        << QList<int>{1, 0, 100, 0, 0, 100, 0, 0, 100, 0, 0, 1, 0, 1, -1};
    QTest::newRow("a write turns it red at once") << QList<int>{0, 0, 100, 10, 1, 100, 110, -1, 0}
                                                  << QList<int>{1, 0, 100, 2, 0, 100, 0, 1, -1};
    QTest::newRow("0 or less keeps it lit until an access with a time")
        << QList<int>{0, 0, 0, 5000, -1, 0, 5000, 0, -5, 5001, 0, 100, 5101, -1, 0}
        << QList<int>{1, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 100, 0, 1, -1};
    QTest::newRow("lit again after it went out") << QList<int>{0, 0, 100, 100, -1, 0, 150, 0, 100}
                                                 << QList<int>{1, 0, 100, 0, 1, -1, 1, 0, 100};
}

void TestLedClock::accesses()
{
    QFETCH(QList<int>, steps);
    QFETCH(QList<int>, expected);
    LedClock clock;
    for (qsizetype i = 0; i + 2 < steps.size(); i += 3) {
        const auto now = kStart + std::chrono::milliseconds(steps[i]);
        const QByteArray where = "step " + QByteArray::number(i / 3);
        int changed = 0;
        if (steps[i + 1] >= 0)
            if (const auto lit = clock.light(0, steps[i + 1] == 1, steps[i + 2], now))
                changed = int(*lit);
        const bool out = !clock.expire(now).empty();
        QVERIFY2(changed == expected[i], where);
        QVERIFY2(out == bool(expected[i + 1]), where);
        QVERIFY2(clock.msUntilNext(now) == expected[i + 2],
                 where + ": waits " + QByteArray::number(clock.msUntilNext(now)));
    }
    // The other drives never lit.
    for (int n = 1; n < LedClock::kDrives; ++n)
        QCOMPARE(clock.state(n), Led::Off);
}

void TestLedClock::waitRoundsUp()
{
    // The link thread sleeps that long: rounded down, it would wake a moment early and go
    // round again for nothing; the drive numbers it does not have are ignored.
    LedClock clock;
    QVERIFY(!clock.light(7, false, 100, kStart));
    QVERIFY(!clock.light(-1, false, 100, kStart));
    QCOMPARE(clock.msUntilNext(kStart), -1);
    clock.light(1, false, 100, kStart);
    clock.light(2, true, 30, kStart + 10ms);
    QCOMPARE(clock.msUntilNext(kStart + 500us), 40);
    QCOMPARE(clock.expire(kStart + 40ms), std::vector<int>{2});
    QCOMPARE(clock.msUntilNext(kStart + 40ms), 60);
    QCOMPARE(clock.state(1), Led::Green);
    QCOMPARE(clock.expire(kStart + 100ms), std::vector<int>{1});
    QCOMPARE(clock.msUntilNext(kStart + 100ms), -1);
}

QTEST_APPLESS_MAIN(TestLedClock)
#include "tst_ledclock.moc"
