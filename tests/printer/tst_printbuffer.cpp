/*
 * Feeds bytes one at a time into a PrintBuffer and checks which lines reach a fake view and which
 * bytes stay behind. Lines leave the buffer in two ways, by a call to Flush or by the bound on
 * waiting bytes, and each has its own test. The last test uses a buffer without a view.
 */
#include "Fakes.h"

#include <QTest>

using namespace halvex;

Q_DECLARE_METATYPE(QList<QByteArray>)

// Printer buffer: every byte value is kept, and a flush turns the bytes into lines.
class TestPrintBuffer : public QObject {
    Q_OBJECT
private slots:
    void flushSplitsLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("flushes"); // buffer contents, one per flush
        QTest::addColumn<QList<QByteArray>>("lines");
        using L = QList<QByteArray>;
        // A line feed adds nothing, and the return at the very end does not open another, empty
        // line.
        QTest::newRow("cr lf pairs") << L{"AB\r\nCD\r"} << L{"AB", "CD"};
        QTest::newRow("lone lf is ignored") << L{"AB\nCD"} << L{"ABCD"};
        QTest::newRow("double cr gives empty line") << L{"AB\r\rCD\r"} << L{"AB", "", "CD"};
        // A flush ends the line even without a return, so the two parts are not joined.
        QTest::newRow("two flushes") << L{"AB", "CD"} << L{"AB", "CD"};
        QTest::newRow("empty buffer") << L{""} << L{};
        QTest::newRow("lone cr") << L{"\r"} << L{""};
        // The lengths are given because a zero byte would end a plain literal: eight bytes with
        // the return, seven without.
        QTest::newRow("zero and escape kept")
            << L{QByteArray("A\0B\x1b[1m\r", 8)} << L{QByteArray("A\0B\x1b[1m", 7)};
        QTest::newRow("high bytes kept") << L{"\xff\x80\r"} << L{"\xff\x80"};
    }
    void flushSplitsLines()
    {
        QFETCH(QList<QByteArray>, flushes);
        QFETCH(QList<QByteArray>, lines);
        test::FakePrinterView view;
        PrintBuffer buffer(&view);
        for (const QByteArray& bytes : flushes) {
            // A plain char may be signed; the cast keeps ff at 255.
            for (char c : bytes)
                buffer.AddChar(uint8_t(c));
            buffer.Flush();
            QVERIFY(buffer.GetBuffer().isEmpty());
        }
        QCOMPARE(view.lines, lines);
        QCOMPARE(view.shown, flushes.size()); // shown at every flush, also an empty one
    }

    // What waits is bounded, and what the bound pushes out goes to the view whole and in
    // order: no byte is dropped, with or without line ends.
    void boundFlushesWithoutLoss_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QByteArray>("pending");
        using L = QList<QByteArray>;
        constexpr qsizetype bound = PrintBuffer::kPendingBound;
        const QByteArray full(bound, 'x');
        QTest::newRow("one byte under the bound waits")
            << QByteArray(bound - 1, 'x') << L{} << QByteArray(bound - 1, 'x');
        // The run must cross the bound exactly once, so 40000 has to be at least the bound and
        // less than twice it.
        QTest::newRow("a run without line end goes out at the bound")
            << QByteArray(40000, 'x') << L{full} << QByteArray(40000 - bound, 'x');
        // The second return is the byte that reaches the bound: 3 + (bound - 4) + 1 = bound.
        QTest::newRow("whole lines go, the unfinished one waits")
            << QByteArray("AB\r") + QByteArray(bound - 4, 'y') + "\rtail"
            << L{"AB", QByteArray(bound - 4, 'y')} << QByteArray("tail");
        QTest::newRow("a line, then a run longer than the bound")
            << QByteArray("AB\r") + QByteArray(40000, 'x') << L{"AB", full}
            << QByteArray(40000 - bound, 'x');
    }
    void boundFlushesWithoutLoss()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, pending);
        test::FakePrinterView view;
        PrintBuffer buffer(&view);
        // Flush is not called, so whatever the view has was pushed out by the bound.
        for (char c : bytes)
            buffer.AddChar(uint8_t(c));
        QCOMPARE(view.lines, lines);
        QCOMPARE(buffer.GetBuffer(), pending);
    }

    void setAndGetKeepEveryByte()
    {
        const QByteArray all = test::allByteValues();
        PrintBuffer buffer;
        buffer.SetBuffer(all);
        buffer.AddChar(0);
        QCOMPARE(buffer.GetBuffer(), all + QByteArray(1, '\0'));
    }
};

QTEST_GUILESS_MAIN(TestPrintBuffer)
#include "tst_printbuffer.moc"
