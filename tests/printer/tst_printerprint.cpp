#include "Children.h"
#include "printer/gui/VirtualPrinterForm.h"

#include <QMessageBox>
#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace halvex;

namespace {

// Runs a poppler tool and returns what it printed.
QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        qWarning() << program << arguments << process.readAllStandardError();
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString rightTrimmed(const QString& s)
{
    qsizetype end = s.size();
    while (end > 0 && s.at(end - 1).isSpace())
        --end;
    return s.left(end);
}

// The text of each page of a PDF, as pdftotext -layout lays it out, without trailing
// blanks or trailing empty lines.
QList<QStringList> pdfPages(const QString& path)
{
    QStringList pages = runTool("pdftotext", {"-layout", path, "-"}).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty())
        pages.removeLast(); // pdftotext ends every page with a form feed
    QList<QStringList> result;
    for (const QString& page : pages) {
        QStringList lines;
        for (const QString& line : page.split(QLatin1Char('\n')))
            lines << rightTrimmed(line);
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        result << lines;
    }
    return result;
}

int pdfPageCount(const QString& path)
{
    const QRegularExpression pages(QStringLiteral("^Pages:\\s+(\\d+)"),
                                   QRegularExpression::MultilineOption);
    const auto match = pages.match(runTool("pdfinfo", {path}));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The lowest bottom edge of any word on any page, in points from the page's top.
double lowestWordBottom(const QString& path)
{
    const QRegularExpression word(QStringLiteral("<word [^>]*yMax=\"([0-9.]+)\""));
    double lowest = 0;
    for (const auto& match : word.globalMatch(runTool("pdftotext", {"-bbox", path, "-"})))
        lowest = std::max(lowest, match.captured(1).toDouble());
    return lowest;
}

QStringList rightTrimmed(const QStringList& lines)
{
    QStringList result;
    for (const QString& line : lines)
        result << rightTrimmed(line);
    return result;
}

} // namespace

// Printing the window's lines, with the print dialog replaced by one that picks a PDF
// file; the PDF is read back with poppler's tools.
class TestPrinterPrint : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir_;
    QString pdf_;

    // A dialog that the operator confirms after choosing a PDF file with this page.
    std::function<bool(QPrinter&)> pdfDialog(const QPageSize& size, const QMarginsF& margins)
    {
        return [this, size, margins](QPrinter& printer) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf_);
            printer.setPageSize(size);
            printer.setPageMargins(margins, QPageLayout::Point);
            return true;
        };
    }
    std::function<bool(QPrinter&)> a4Dialog()
    {
        return pdfDialog(QPageSize(QPageSize::A4), QMarginsF(36, 36, 36, 36));
    }
    void print(TVirtualPrinterForm& form)
    {
        QVERIFY(form.isVisible());
        QTest::mouseClick(child<QPushButton>(form, "Button1"), Qt::LeftButton);
        QVERIFY2(QFile::exists(pdf_), "no document was printed");
    }

private slots:
    void init()
    {
        QVERIFY(dir_.isValid());
        pdf_ = dir_.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".pdf");
        QFile::remove(pdf_);
    }

    void printsTheWindowsLines_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain lines") << QByteArray("10 PRINT \"HELLO\"\r\n20 GOTO 10\r");
        QTest::newRow("empty line between") << QByteArray("AB\r\rCD\r");
        QTest::newRow("control bytes and latin-1") << QByteArray("A\0B\x1b[1m caf\xe9\r", 14);
        QTest::newRow("wrapped line") << QByteArray("word ").repeated(40) + "\rnext\r";
        QTest::newRow("tabs") << QByteArray("10\tPRINT\t\"A\"\r\t\tX\rABCDEFG\tH\r");
    }
    void printsTheWindowsLines()
    {
        QFETCH(QByteArray, bytes);
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(a4Dialog());
        buffer.SetBuffer(bytes);
        buffer.Flush();
        print(form);
        const QList<QStringList> pages = pdfPages(pdf_);
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages.first(), rightTrimmed(form.wrappedLines()));
        QCOMPARE(pdfPageCount(pdf_), 1);
    }

    // Pages hold as many whole lines as fit; the next line starts the next page at its
    // top. The small page is 5.5 line heights of a 10 point font high (a font height of
    // 10.4 to 12.4 points gives 5 lines a page), the A4 page about 66 lines.
    void longTextBreaksPages_data()
    {
        QTest::addColumn<QSizeF>("pageSize"); // points
        QTest::addColumn<int>("lineCount");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("linesPerPage"); // 0: not checked
        const QSizeF small(100, 2 * 20 + 5.5 * 11.33);
        QTest::newRow("small page, last page part full") << small << 12 << 3 << 5;
        QTest::newRow("small page, pages exactly full") << small << 10 << 2 << 5;
        QTest::newRow("small page, one line") << small << 1 << 1 << 5;
        QTest::newRow("a4 page") << QPageSize(QPageSize::A4).size(QPageSize::Point) << 150 << 3
                                 << 0;
    }
    void longTextBreaksPages()
    {
        QFETCH(QSizeF, pageSize);
        QFETCH(int, lineCount);
        QFETCH(int, pages);
        QFETCH(int, linesPerPage);
        const double margin = 20;
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(
            pdfDialog(QPageSize(pageSize, QPageSize::Point, QString(), QPageSize::ExactMatch),
                      QMarginsF(margin, margin, margin, margin)));
        QStringList expected;
        for (int i = 1; i <= lineCount; ++i) {
            expected << QStringLiteral("L%1").arg(i, 3, 10, QLatin1Char('0'));
            buffer.SetBuffer(buffer.GetBuffer() + expected.last().toLatin1() + "\r");
        }
        buffer.Flush();
        print(form);

        QCOMPARE(pdfPageCount(pdf_), pages);
        const QList<QStringList> text = pdfPages(pdf_);
        QCOMPARE(text.size(), pages);
        QStringList printed;
        for (const QStringList& page : text)
            printed += page;
        QCOMPARE(printed, expected); // every line once, in order
        if (linesPerPage > 0) {
            for (int page = 0; page < pages; ++page)
                QCOMPARE(text.at(page).size(),
                         std::min(linesPerPage, lineCount - page * linesPerPage));
        }
        // No line reaches below the printable area, where a printer cuts it off.
        const double bottom = pageSize.height() - margin;
        QVERIFY2(lowestWordBottom(pdf_) <= bottom + 0.5,
                 qPrintable(QStringLiteral("a word ends at %1 pt, the printable area at %2 pt")
                                .arg(lowestWordBottom(pdf_))
                                .arg(bottom)));
    }

    // A tab moves to the next multiple of 8 columns on paper as in the window.
    void tabsKeepTheirColumns()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(a4Dialog());
        buffer.SetBuffer("10\tFOR I=1\tTO 9\r\t\tX\r\x1b\tY\r");
        buffer.Flush();
        print(form);
        // pdftotext -layout narrows runs of spaces, so the columns are taken from where
        // each word starts: its left edge over the width of one character.
        const QRegularExpression word(QStringLiteral(
            "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\"[^>]*>([^<]*)</word>"));
        QStringList placed;
        double left = -1, charWidth = 0;
        for (const auto& m : word.globalMatch(runTool("pdftotext", {"-bbox", pdf_, "-"}))) {
            const double xMin = m.captured(1).toDouble();
            if (left < 0) {
                left = xMin;
                charWidth = (m.captured(3).toDouble() - xMin) / m.captured(4).size();
            }
            placed << QStringLiteral("%1@%2")
                          .arg(m.captured(4))
                          .arg(qRound((xMin - left) / charWidth));
        }
        QStringList expected{"10@0", "FOR@8", "I=1@12", "TO@16", "9@19", "X@16", "^[@0", "Y@8"};
        placed.sort(); // pdftotext may give the words in another order
        expected.sort();
        QVERIFY2(placed == expected, qPrintable(placed.join(" ")));
        QVERIFY2(!runTool("pdftotext", {pdf_, "-"}).contains("^I"), "no caret notation for tabs");
    }

    // A form feed starts a new page on paper and is an empty line in the window; one at
    // the very start or the very end makes no empty page, two in a row make one.
    void formFeedStartsANewPage_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<QStringList>>("pages");
        QTest::addColumn<QStringList>("window");
        using P = QList<QStringList>;
        using S = QStringList;
        QTest::newRow("between lines")
            << QByteArray("ONE\r\fTWO\rMORE\r") << P{{"ONE"}, {"TWO", "MORE"}}
            << S{"ONE", "", "TWO", "MORE"};
        QTest::newRow("inside a line")
            << QByteArray("ONE\fTWO\r") << P{{"ONE"}, {"TWO"}} << S{"ONE", "", "TWO"};
        QTest::newRow("at the start and the end")
            << QByteArray("\fONE\r\f\r") << P{{"ONE"}} << S{"", "ONE", ""};
        QTest::newRow("two in a row") << QByteArray("ONE\r\f\f\rTHREE\r")
                                      << P{{"ONE"}, {}, {"THREE"}} << S{"ONE", "", "", "THREE"};
        QTest::newRow("form feed line")
            << QByteArray("A\r\f\rB\r") << P{{"A"}, {"B"}} << S{"A", "", "B"};
    }
    void formFeedStartsANewPage()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<QStringList>, pages);
        QFETCH(QStringList, window);
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(a4Dialog());
        buffer.SetBuffer(bytes);
        QCOMPARE(buffer.GetBuffer(), bytes); // the stored bytes stay raw
        buffer.Flush();
        QCOMPARE(form.lines(), window);
        print(form);
        QCOMPARE(pdfPageCount(pdf_), pages.size());
        QCOMPARE(pdfPages(pdf_), pages);
        QVERIFY2(!runTool("pdftotext", {pdf_, "-"}).contains("^L"), "no caret notation");
    }

    // Printing right after a large flush prints every line, the ones not yet shown too.
    void printRightAfterALargeFlush()
    {
        TVirtualPrinterForm form;
        form.setStepBudgetMs(0); // lines are left unshown on any machine
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(a4Dialog());
        QByteArray bytes;
        QStringList expected;
        for (int i = 0; i < 3000; ++i) {
            expected << QStringLiteral("LINE %1").arg(i, 5, 10, QLatin1Char('0'));
            bytes += expected.last().toLatin1() + "\r";
        }
        buffer.SetBuffer(bytes);
        buffer.Flush();
        QVERIFY(form.catchingUp());
        print(form);
        QStringList printed;
        for (const QStringList& page : pdfPages(pdf_))
            printed += page;
        QCOMPARE(printed, expected);
    }

    void emptyWindowPrintsADocumentWithoutText()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(a4Dialog());
        buffer.Flush();
        print(form);
        QCOMPARE(pdfPageCount(pdf_), 1);
        QVERIFY(runTool("pdftotext", {pdf_, "-"}).trimmed().isEmpty());
    }

    void printsInTheMonospacedFont()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner(a4Dialog());
        buffer.SetBuffer("MONOSPACED\r");
        buffer.Flush();
        print(form);
        // pdffonts: two header lines, then one line per font.
        const QStringList fonts =
            runTool("pdffonts", {pdf_}).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
        QVERIFY(!fonts.isEmpty());
        for (const QString& font : fonts)
            QVERIFY2(font.contains(QStringLiteral("LiberationMono")), qPrintable(font));
    }

    void cancelPrintsNothing()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        int dialogs = 0;
        form.setPrintDialogRunner([&](QPrinter& printer) {
            ++dialogs;
            a4Dialog()(printer);
            return false;
        });
        buffer.SetBuffer("AB\r");
        buffer.Flush();
        QTest::mouseClick(child<QPushButton>(form, "Button1"), Qt::LeftButton);
        QCOMPARE(dialogs, 1);
        QVERIFY(!QFile::exists(pdf_));
        QCOMPARE(form.lines(), QStringList{"AB"});
    }

    // Printer output that arrives while the dialog is open is printed with the rest.
    void linesFlushedDuringTheDialogArePrinted()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        form.setPrintDialogRunner([&](QPrinter& printer) {
            buffer.SetBuffer("LATE\r");
            buffer.Flush();
            return a4Dialog()(printer);
        });
        buffer.SetBuffer("EARLY\r");
        buffer.Flush();
        print(form);
        const QList<QStringList> expected{{"EARLY", "LATE"}};
        QCOMPARE(pdfPages(pdf_), expected);
    }

    void printerErrorShowsAnErrorBox()
    {
        TVirtualPrinterForm form;
        PrintBuffer buffer(&form);
        pdf_ = dir_.filePath("missing-folder/out.pdf");
        form.setPrintDialogRunner(a4Dialog());
        buffer.SetBuffer("AB\r");
        buffer.Flush();
        QTest::mouseClick(child<QPushButton>(form, "Button1"), Qt::LeftButton);
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = form.findChild<QMessageBox*>()) && box->isVisible());
        QVERIFY2(box->text().contains(pdf_), qPrintable(box->text()));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        box->close();
        QVERIFY(!QFile::exists(pdf_));

        QPrinter printer;
        a4Dialog()(printer);
        QVERIFY(!form.printLines(printer));
    }
};

QTEST_MAIN(TestPrinterPrint)
#include "tst_printerprint.moc"
