/*
 * Checks how printer output is laid out as pages and how those pages come out as a PDF. Lines
 * enter PrinterPages through addLines, which carries its position from call to call, and the
 * layout tests compare the resulting rows with literal text. The PDF tests save what printerPdf
 * returns and have pdfinfo, pdffonts and pdftotext read it, so these programs must be installed.
 * What the long PDF test expects is taken from the PrinterPages object itself, so the PDF is
 * measured against the layout and the layout against literals.
 */
#include "printer/PrinterPages.h"
#include "printer/PrinterPdf.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

namespace {

// The pages as text: rows joined by '\n'.
QList<QByteArray> pageTexts(const PrinterPages& pages)
{
    // A page without rows and a page with one empty row both give an empty text here.
    QList<QByteArray> texts;
    for (qsizetype p = 0; p < pages.pageCount(); ++p)
        texts << pages.rows(p).join('\n');
    return texts;
}

// n numbered rows "row 1".."row n", as flushed lines and as rows.
QList<QByteArray> numbered(int first, int last)
{
    // Both ends are included, so numbered(1, 66) fills exactly one page.
    QList<QByteArray> rows;
    for (int i = first; i <= last; ++i)
        rows << "row " + QByteArray::number(i);
    return rows;
}

// Spaces at the start must stay, since the column of the text is part of what is tested; trimmed()
// would remove them.
QByteArray rightTrimmed(QByteArray text)
{
    while (text.endsWith(' '))
        text.chop(1);
    return text;
}

// A field of pdfinfo's report ("Pages", "Page size").
QByteArray infoField(const QByteArray& info, const QByteArray& name)
{
    for (const QByteArray& line : info.split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    // A missing field gives a text that equals no expected value, so the failed comparison names
    // the field.
    return "(no " + name + ")";
}

QByteArray run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    // A program that cannot start, takes over 30 seconds or returns an error code gives a text
    // with its error output. The caller's comparison then fails and shows it.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return "failed: " + process.readAllStandardError();
    return process.readAllStandardOutput();
}

// printer bytes with form feeds, a long line, tabs and control bytes, as flushed lines.
const QList<QByteArray> kFixture = {
    "10 PRINT \"HELLO\"",
    "20\tGOTO\t10",
    QByteArray("ESC\x1b"
               "E NUL\0"
               "DEL\x7f",
               13),
    "CAF\xc9 \xa3"
    "5",
    "",
    "30 REM " + QByteArray(44, 'A') + " " + QByteArray(40, 'B'),
    "\x0c"
    "PAGE TWO",
    "after\x0c\x0c"
    "PAGE FOUR",
};

} // namespace

Q_DECLARE_METATYPE(QList<QByteArray>)

// Printer output laid out as pages of 66 rows of 80 columns, as the printer window shows
// and wraps it, and written as a PDF that reads back as the same text.
class TestPrinterPages : public QObject {
    Q_OBJECT
private slots:
    void layout_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QList<QByteArray>>("pages");
        using L = QList<QByteArray>;
        const QByteArray a80(80, 'a');
        // AB takes columns 0 and 1, so the tab adds six spaces to reach column 8; after seven
        // characters it adds one.
        QTest::newRow("tab to the next multiple of 8")
            << L{"AB\tC", "\tX", "1234567\tY"} << L{"AB      C\n        X\n1234567 Y"};
        // The escape byte is shown as two characters, so the tab adds six spaces, not seven.
        QTest::newRow("caret columns count for tabs") << L{"\x1b\tX"} << L{"^[      X"};
        // A control byte from 80 up is shown as M- and the caret form of the byte less 80: 9f
        // becomes 1f, hence M-^_. Byte e9 is printable and stays.
        QTest::newRow("control bytes in caret notation")
            << L{QByteArray("\0\x01\x7f\x80\x9f\xe9", 6)} << L{"^@^A^?M-^@M-^_\xe9"};
        QTest::newRow("empty line is a row") << L{"A", "", "B"} << L{"A\n\nB"};
        QTest::newRow("form feed starts a page") << L{"AB\x0c"
                                                      "CD"}
                                                 << L{"AB", "CD"};
        QTest::newRow("form feed alone on a line") << L{"AB", "\x0c", "CD"} << L{"AB", "CD"};
        // The column starts again at 0 after the form feed, so the tab adds seven spaces. Counted
        // from the start of the line it would add five.
        QTest::newRow("tab counts from the form feed") << L{"ABCDEFGHIJ\x0c"
                                                            "A\tB"}
                                                       << L{"ABCDEFGHIJ", "A       B"};
        QTest::newRow("two form feeds make an empty page")
            << L{"AB", "\x0c\x0c", "CD"} << L{"AB", "", "CD"};
        QTest::newRow("form feed at the start makes no page") << L{"\x0c"
                                                                   "AB"}
                                                              << L{"AB"};
        // A new page comes into being with its first row or with a further form feed, so a
        // trailing one leaves the count at one.
        QTest::newRow("form feed at the end waits for a row") << L{"AB\x0c"} << L{"AB"};
        const QByteArray words80 = QByteArray(40, 'a') + ' ' + QByteArray(39, 'b');
        QTest::newRow("80 columns fit") << L{a80, words80} << L{a80 + '\n' + words80};
        QTest::newRow("81 columns cut a word") << L{a80 + "b"} << L{a80 + "\nb"};
        // The 75 letters and the space take 76 columns, and the word's seven would end at 83. The
        // word moves down whole and the space stays behind.
        QTest::newRow("a word crossing the margin moves")
            << L{QByteArray(75, 'a') + " bcdefgh"} << L{QByteArray(75, 'a') + " \nbcdefgh"};
        // Spaces that fall on the break are dropped, so the next row begins with the word.
        QTest::newRow("spaces at the margin end the row") << L{a80 + "   b"} << L{a80 + "\nb"};
        // The next multiple of 8 after column 78 is 80, so the tab leaves two spaces and the row
        // is full.
        QTest::newRow("a tab that crosses the margin")
            << L{QByteArray(78, 'a') + "\tb"} << L{QByteArray(78, 'a') + "  \nb"};
        const L rows = numbered(1, 67);
        QTest::newRow("67 rows make two pages") << rows << L{numbered(1, 66).join('\n'), "row 67"};
        // A full page and the form feed after it make one page break together, not an empty page
        // between them.
        QTest::newRow("form feed right after a full page") << numbered(1, 66) + L{"\x0c"
                                                                                  "X"}
                                                           << L{numbered(1, 66).join('\n'), "X"};
        // Here each form feed counts, since no page was full: three of them after A give two empty
        // pages and then B.
        QTest::newRow("form feed after a form-fed empty page") << L{"A\x0c", "\x0c",
                                                                    "\x0c"
                                                                    "B"}
                                                               << L{"A", "", "", "B"};
    }
    void layout()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QList<QByteArray>, pages);
        PrinterPages laidOut;
        laidOut.addLines(lines);
        QCOMPARE(pageTexts(laidOut), pages);
        // Flushed one line at a time, the pages are the same.
        PrinterPages oneByOne;
        // This shows that the page, the row and a waiting form feed are carried over between
        // calls.
        for (const QByteArray& line : lines)
            oneByOne.addLines({line});
        QCOMPARE(pageTexts(oneByOne), pages);
    }

    void bound_data()
    {
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("dropped");
        QTest::newRow("under the bound") << 2 << 2 << 0;
        QTest::newRow("at the bound") << 3 << 3 << 0;
        // With a bound of 3, pages 2 to 4 stay and page 1 is dropped, so the first row kept reads
        // "page 2", which is dropped + 1.
        QTest::newRow("one over") << 4 << 3 << 1;
        QTest::newRow("far over") << 10 << 3 << 7;
    }
    void bound()
    {
        QFETCH(int, pageCount);
        QFETCH(int, kept);
        QFETCH(int, dropped);
        PrinterPages pages(3);
        // The form feed closes each page, and the last one waits for a row, so the loop makes
        // exactly pageCount pages.
        for (int p = 1; p <= pageCount; ++p)
            pages.addLines({"page " + QByteArray::number(p) + "\x0c"});
        QCOMPARE(pages.pageCount(), qsizetype(kept));
        QCOMPARE(pages.dropped(), qsizetype(dropped));
        // The newest pages stay.
        QCOMPARE(pages.rows(0).value(0), "page " + QByteArray::number(dropped + 1));
        QCOMPARE(pages.rows(pages.pageCount() - 1).value(0),
                 "page " + QByteArray::number(pageCount));
        // Clearing also resets the count of dropped pages, not just the pages.
        pages.clear();
        QCOMPARE(pages.pageCount(), qsizetype(0));
        QCOMPARE(pages.dropped(), qsizetype(0));
    }

    void paperNames_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("paper"); // -1: not a paper
        QTest::newRow("Letter") << QByteArray("Letter") << int(Paper::Letter);
        QTest::newRow("a4 any case, spaces") << QByteArray(" a4 ") << int(Paper::A4);
        QTest::newRow("legal is unknown") << QByteArray("Legal") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void paperNames()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, paper);
        const std::optional<Paper> got = paperFromName(text);
        QCOMPARE(got ? int(*got) : -1, paper);
    }

    void localePaper_data()
    {
        QTest::addColumn<QByteArray>("locale");
        QTest::addColumn<int>("paper");
        // The territory after the underscore decides; the encoding after the dot and the modifier
        // after the @ are left aside.
        QTest::newRow("en_US.UTF-8") << QByteArray("en_US.UTF-8") << int(Paper::Letter);
        QTest::newRow("fr_CA") << QByteArray("fr_CA") << int(Paper::Letter);
        QTest::newRow("es_MX@euro") << QByteArray("es_MX@euro") << int(Paper::Letter);
        QTest::newRow("en_GB.UTF-8") << QByteArray("en_GB.UTF-8") << int(Paper::A4);
        QTest::newRow("de_DE") << QByteArray("de_DE") << int(Paper::A4);
        QTest::newRow("C.UTF-8") << QByteArray("C.UTF-8") << int(Paper::A4);
        // The territory is compared as a whole, so USA is not taken for US and falls to A4, as
        // does a locale without a territory.
        QTest::newRow("territory prefix only") << QByteArray("en_USA") << int(Paper::A4);
    }
    void localePaper()
    {
        QFETCH(QByteArray, locale);
        QFETCH(int, paper);
        QCOMPARE(int(paperForLocale(locale)), paper);
    }

    // The fixture as a PDF: its pages, its paper, and its text read back as it was laid out.
    void pdfReadsBack_data()
    {
        QTest::addColumn<int>("paper");
        QTest::addColumn<QByteArray>("size");
        // Sizes are in points, 72 to the inch: 8.5 x 11 inches give 612 x 792, and 210 x 297 mm
        // give 595.276 x 841.89.
        QTest::newRow("Letter") << int(Paper::Letter) << QByteArray("612 x 792 pts (letter)");
        QTest::newRow("A4") << int(Paper::A4) << QByteArray("595.276 x 841.89 pts (A4)");
    }
    void pdfReadsBack()
    {
        QFETCH(int, paper);
        QFETCH(QByteArray, size);
        PrinterPages pages;
        pages.addLines(kFixture);
        // The fixture leaves one row on page four, so 65 of these fit there and the other five go
        // to page five.
        pages.addLines(numbered(1, 70)); // fills page four and goes on to a fifth
        QString error;
        const std::optional<QByteArray> pdf = printerPdf(pages, Paper(paper), &error);
        QVERIFY2(pdf, qPrintable(error));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("out.pdf"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(*pdf) == pdf->size());
        // Closing writes out what QFile still buffers; the programs below open the file on their
        // own.
        out.close();

        const QByteArray info = run(QStringLiteral("pdfinfo"), {file});
        QCOMPARE(infoField(info, "Pages"), QByteArray("5"));
        QCOMPARE(infoField(info, "Page size"), size);
        const QByteArray fonts = run(QStringLiteral("pdffonts"), {file});
        QVERIFY2(fonts.contains("DejaVuSansMono") && fonts.contains(" yes "), fonts.constData());

        // At the face's pitch (0.602 em of 10 points) pdftotext puts each character in its
        // column, so tabs and wrapped rows read back exactly, after the page's left margin.
        const QByteArray text =
            run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-fixed"),
                                              QStringLiteral("6.02"), file, QStringLiteral("-")});
        // The pages are separated by form feeds, and one after the last page leaves an empty part,
        // which is removed. The empty third page stays, as only the last part is looked at.
        QList<QByteArray> got = text.split('\x0c');
        if (!got.isEmpty() && got.last().trimmed().isEmpty())
            got.removeLast();
        QCOMPARE(got.size(), 5);
        // The fixture's first row starts in column 0, so its indent in the PDF text is the margin
        // alone. If no newline comes before it, lastIndexOf gives -1 and the line starts at 0.
        const QByteArray first = got[0].trimmed().split('\n').value(0);
        const qsizetype at = got[0].indexOf(first);
        const qsizetype margin = at - (got[0].lastIndexOf('\n', at) + 1);
        // Each page's rows as laid out, blank rows aside.
        const QList<QByteArray> expected = pageTexts(pages);
        for (qsizetype p = 0; p < got.size(); ++p) {
            // Blank rows are left out on both sides, so the empty page three compares as two empty
            // lists.
            QList<QByteArray> gotRows, wantRows;
            for (const QByteArray& row : got[p].split('\n'))
                if (!row.trimmed().isEmpty())
                    gotRows << rightTrimmed(row.mid(margin));
            // Rows are Latin-1 and pdftotext's output is UTF-8, so the expected rows are
            // converted: c9 becomes the two bytes c3 89.
            for (const QByteArray& row : expected[p].split('\n'))
                if (!row.trimmed().isEmpty())
                    wantRows << rightTrimmed(QString::fromLatin1(row).toUtf8());
            QCOMPARE(gotRows, wantRows);
        }
    }

    void pdfSaysDroppedPages()
    {
        PrinterPages pages(2);
        // Four pages against a bound of two: "one" and "two" are dropped, and the PDF has to say
        // so on its first page.
        pages.addLines({"one\x0c", "two\x0c", "three\x0c", "four"});
        const std::optional<QByteArray> pdf = printerPdf(pages, Paper::A4);
        QVERIFY(pdf);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("out.pdf"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(*pdf) == pdf->size());
        out.close();
        const QList<QByteArray> got =
            run(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), file, QStringLiteral("-")})
                .split('\x0c');
        // This guards the two index accesses below. A final form feed can leave another part, so
        // the size is not compared exactly.
        QVERIFY2(got.size() >= 2, got.join('|').constData());
        // simplified() turns line breaks and runs of spaces into single spaces, so the notice and
        // the row below it read as one line.
        QCOMPARE(got[0].simplified(), QByteArray("[earlier pages dropped: 2] three"));
        QCOMPARE(got[1].simplified(), QByteArray("four"));
    }

    void pdfOfNothingIsOneEmptyPage()
    {
        // Without any rows there is still a valid document with one page, not a failure.
        const std::optional<QByteArray> pdf = printerPdf(PrinterPages(), Paper::Letter);
        QVERIFY(pdf);
        QVERIFY(pdf->startsWith("%PDF-"));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("out.pdf"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(*pdf) == pdf->size());
        out.close();
        QCOMPARE(infoField(run(QStringLiteral("pdfinfo"), {file}), "Pages"), QByteArray("1"));
    }

    void pdfWithoutFontFails()
    {
        PrinterPages pages;
        pages.addLines({"A"});
        QString error;
        // A font file that cannot be used gives no PDF at all, and the error text has to name the
        // file.
        QVERIFY(!printerPdf(pages, Paper::A4, &error, "/nonexistent/NoSuchMono.ttf"));
        QVERIFY2(error.contains(QLatin1String("NoSuchMono.ttf")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestPrinterPages)
#include "tst_printerpages.moc"
