// Printer pages as PDF: how long laying out and writing the most pages kept takes (what a
// headless --print-to NAME.pdf spends at each flush once the bound is reached, and what a
// download of /printer.pdf waits), and how large the document is, beside one page.
#include "printer/PrinterPdf.h"

#include <QElapsedTimer>

#include <cstdio>

using namespace halvex;

namespace {

void measure(qsizetype pageCount)
{
    QList<QByteArray> lines;
    for (qsizetype i = 0; i < pageCount * PrinterPages::kRows; ++i)
        lines << QByteArray::number(10 * (i + 1)) + " PRINT \"" +
                     QByteArray(56, char('A' + i % 26)) + "\":GOTO10";
    QElapsedTimer clock;
    clock.start();
    PrinterPages pages;
    pages.addLines(lines);
    const qint64 layoutMs = clock.restart();
    const std::optional<QByteArray> pdf = printerPdf(pages, Paper::Letter);
    const qint64 pdfMs = clock.elapsed();
    std::printf(
        "%5lld pages: layout %5lld ms, PDF %6lld ms, %9lld bytes (%lld kept, %lld dropped)\n",
        qlonglong(pageCount), qlonglong(layoutMs), qlonglong(pdfMs),
        pdf ? qlonglong(pdf->size()) : -1LL, qlonglong(pages.pages().size()),
        qlonglong(pages.dropped()));
}

} // namespace

int main()
{
    for (const qsizetype pages :
         {qsizetype(1), qsizetype(100), PrinterPages::kMaxPages, PrinterPages::kMaxPages + 200})
        measure(pages);
    return 0;
}
