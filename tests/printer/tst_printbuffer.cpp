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
        QTest::newRow("cr lf pairs") << L{"AB\r\nCD\r"} << L{"AB", "CD"};
        QTest::newRow("lone lf is ignored") << L{"AB\nCD"} << L{"ABCD"};
        QTest::newRow("double cr gives empty line") << L{"AB\r\rCD\r"} << L{"AB", "", "CD"};
        QTest::newRow("two flushes") << L{"AB", "CD"} << L{"AB", "CD"};
        QTest::newRow("empty buffer") << L{""} << L{};
        QTest::newRow("lone cr") << L{"\r"} << L{""};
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
            for (char c : bytes)
                buffer.AddChar(uint8_t(c));
            buffer.Flush();
            QVERIFY(buffer.GetBuffer().isEmpty());
        }
        QCOMPARE(view.lines, lines);
        QCOMPARE(view.shown, flushes.size()); // shown at every flush, also an empty one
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
