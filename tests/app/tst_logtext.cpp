/*
 * Checks the text layer of the activity log with no window: cell widths of code points and
 * strings, wrapping into rows, blanking of control characters, and storing and clearing lines. The
 * table-driven tests take their rows from the matching _data slot and compare one result per row.
 * Widths link the parts: the same cell counts decide where a row breaks and are handed to the
 * store with each appended line. The store tests also pin down memory use, so they depend on its
 * chunk and page sizes.
 */
#include "app/LogLineStore.h"
#include "app/TextCells.h"

#include <QTest>

using namespace halvex;

namespace {

// The rows that wrapRows cuts text into.
QStringList wrapped(const QString& text, int columns)
{
    QStringList rows;
    const int count = wrapRows(
        text, columns, [&](qsizetype start, qsizetype length) { rows << text.mid(start, length); });
    // A wrong return value becomes an extra row, so the comparison in wrapping() fails on it too.
    if (count != rows.size())
        rows << QStringLiteral("<count %1>").arg(count);
    return rows;
}

QString fromUcs4(char32_t c)
{
    // A code point above 0xFFFF becomes two UTF-16 units, a surrogate pair.
    return QString::fromUcs4(&c, 1);
}

} // namespace

// The activity log's text without a widget: cell widths, wrapping, and the line store.
class TestLogText : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: it calls X_data first, then X once for each row.
    void cellWidthOf_data();
    void cellWidthOf();
    void cells_data();
    void cells();
    void wrapping_data();
    void wrapping();
    void controlsBlanked();
    void storeKeepsEveryLine();
    void storeClear();
};

void TestLogText::cellWidthOf_data()
{
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<int>("cells");
    QTest::newRow("letter") << uint('A') << 1;
    // A control takes one cell, as does the space that blankControls puts in its place.
    QTest::newRow("control") << 0x07u << 1;
    QTest::newRow("e acute") << 0xE9u << 1;
    QTest::newRow("Greek alpha") << 0x3B1u << 1;
    QTest::newRow("combining acute") << 0x301u << 0;
    QTest::newRow("enclosing circle") << 0x20DDu << 0;
    QTest::newRow("zero-width joiner") << 0x200Du << 0;
    QTest::newRow("Hangul initial, last wide") << 0x115Fu << 2;
    QTest::newRow("Hangul vowel filler") << 0x1160u << 1;
    QTest::newRow("CJK ideograph") << 0x65E5u << 2;
    QTest::newRow("Hangul syllable") << 0xAC00u << 2;
    QTest::newRow("full-width A") << 0xFF21u << 2;
    QTest::newRow("half-width katakana") << 0xFF71u << 1;
    QTest::newRow("emoji face") << 0x1F600u << 2;
    QTest::newRow("emoji, supplemental") << 0x1F9D0u << 2;
    QTest::newRow("CJK extension B") << 0x20000u << 2;
}

void TestLogText::cellWidthOf()
{
    QFETCH(uint, codePoint);
    QFETCH(int, cells);
    QCOMPARE(cellWidth(char32_t(codePoint)), cells);
}

void TestLogText::cells_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("cells");
    QTest::newRow("empty") << QString() << 0u;
    QTest::newRow("ASCII") << "OP_READ[0] LSN[5]" << 17u;
    QTest::newRow("accented") << "caf\u00E9" << 4u;
    QTest::newRow("combining mark") << "e\u0301e" << 2u;
    QTest::newRow("wide") << "\u65E5\u672C" << 4u;
    QTest::newRow("emoji: one pair, two cells") << fromUcs4(0x1F600) + "x" << 3u;
    // A lone surrogate has no valid UTF-8 form, yet both counters must give 1.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << 1u;
}

void TestLogText::cells()
{
    QFETCH(QString, text);
    QFETCH(uint, cells);
    QCOMPARE(cellsOf(text), cells);
    QCOMPARE(cellsOfUtf8(text.toUtf8()), cells);
}

void TestLogText::wrapping_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QStringList>("rows");
    const QString wide = QStringLiteral("\u65E5");
    const QString emoji = fromUcs4(0x1F600);
    QTest::newRow("empty: one row") << QString() << 5 << QStringList{""};
    QTest::newRow("exactly one row") << "abcde" << 5 << QStringList{"abcde"};
    QTest::newRow("one more") << "abcdef" << 5 << QStringList{"abcde", "f"};
    // Two characters fill 4 of the 5 cells; the third would need 6, so it moves down and one cell
    // stays empty.
    QTest::newRow("wide never straddles")
        << wide.repeated(3) << 5 << QStringList{wide + wide, wide};
    // "ab" and the emoji need 4 cells of 3, so the row ends early; the emoji and "c" then fill
    // exactly 3.
    QTest::newRow("emoji pair kept whole")
        << "ab" + emoji + "cd" << 3 << QStringList{"ab", emoji + "c", "d"};
    // A character too wide for the row still gets a row of its own, so wrapping moves on.
    QTest::newRow("wider than a row") << wide + wide << 1 << QStringList{wide, wide};
    QTest::newRow("mark stays with its letter")
        << "e\u0301e\u0301" << 1 << QStringList{"e\u0301", "e\u0301"};
}

void TestLogText::wrapping()
{
    QFETCH(QString, text);
    QFETCH(int, columns);
    QFETCH(QStringList, rows);
    QCOMPARE(wrapped(text, columns), rows);
}

void TestLogText::controlsBlanked()
{
    QString text = QStringLiteral("a\tb\x7F\nc\u00E9");
    blankControls(text);
    QCOMPARE(text, QStringLiteral("a b  c\u00E9"));
}

void TestLogText::storeKeepsEveryLine()
{
    // Short lines across more than one text chunk and record page, an empty line, a line
    // long enough for a chunk of its own, and one that is not plain ASCII.
    LogLineStore store;
    QCOMPARE(store.count(), 0);
    QList<QByteArray> lines;
    // 70,000 lines of 24 bytes make 1,680,000 bytes: more than one 1 MiB chunk, less than two. The
    // number in each line exposes a swapped one.
    for (int i = 0; i < 70000; ++i)
        lines << QByteArray::number(i).rightJustified(24, '.');
    lines.insert(3, QByteArray());
    // Inserted after the empty line, so its final index is 66000, which lies in the second record
    // page.
    lines.insert(66000, QByteArray(300000, 'L'));
    lines << QStringLiteral("caf\u00E9 \u65E5").toUtf8();
    for (const QByteArray& l : lines)
        store.append(l.constData(), uint32_t(l.size()), cellsOfUtf8(l));

    QCOMPARE(store.count(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        const LogLineStore::Line l = store.at(i);
        if (QByteArray(l.data, qsizetype(l.size)) != lines[i])
            QFAIL(qPrintable(QStringLiteral("line %1 differs").arg(i)));
    }
    const LogLineStore::Line last = store.at(store.count() - 1);
    // Cells, not bytes: four for the word, one for the space, two for the ideograph; in UTF-8 the
    // line has 9 bytes.
    QCOMPARE(last.width, 7u);
    QVERIFY(!last.isAscii());
    QCOMPARE(last.text(), QStringLiteral("caf\u00E9 \u65E5"));
    QVERIFY(store.at(0).isAscii());
    QCOMPARE(store.at(66000).size, 300000u);
    // Two chunks of 1 MiB for the short lines, one of its own size for the long one, and
    // two pages of 65,536 line records of 16 bytes; little else.
    const std::size_t expected = 2 * (1u << 20) + 300000 + 2 * 65536 * 16;
    // The bounds are 4,494,304 and 4,498,400 bytes, so one more chunk or page of 1 MiB would fail.
    QVERIFY2(store.allocatedBytes() >= expected && store.allocatedBytes() < expected + 4096,
             qPrintable(QString::number(store.allocatedBytes())));
}

void TestLogText::storeClear()
{
    LogLineStore store;
    const QByteArray line("OP_TIME");
    for (int i = 0; i < 100000; ++i)
        store.append(line.constData(), uint32_t(line.size()), uint32_t(line.size()));
    const std::size_t full = store.allocatedBytes();
    store.clear();
    QCOMPARE(store.count(), 0);
    // Keeping even a single 1 MiB chunk or page would exceed a tenth of the total.
    QVERIFY(store.allocatedBytes() < full / 10);
    // A cleared store takes lines again, counting from index 0.
    store.append("again", 5, 5);
    QCOMPARE(store.count(), 1);
    QCOMPARE(store.at(0).text(), QStringLiteral("again"));
}

QTEST_APPLESS_MAIN(TestLogText)
#include "tst_logtext.moc"
