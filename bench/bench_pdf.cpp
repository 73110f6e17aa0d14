// Printer pages as PDF: how long laying out and writing the most pages kept takes (what a
// headless --print-to NAME.pdf spends at each flush once the bound is reached, and what a
// download of /printer.pdf waits), and how large the document is, beside one page.
#include "printer/PrinterPdf.h"

#include <QElapsedTimer>

#include <cstdio>
#include <malloc.h>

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
        pdf ? qlonglong(pdf->size()) : -1LL, qlonglong(pages.pageCount()),
        qlonglong(pages.dropped()));
}

} // namespace

// The heap that the kept pages take, laid out one page of lines at a time.
void memory()
{
    const size_t before = mallinfo2().uordblks;
    {
        PrinterPages pages;
        for (qsizetype p = 0; p < PrinterPages::kMaxPages + 200; ++p) {
            QList<QByteArray> lines;
            for (int r = 0; r < PrinterPages::kRows; ++r)
                lines << QByteArray(79, char('A' + r % 26));
            pages.addLines(lines);
        }
        std::printf("%lld full pages of 79 columns kept: %.1f MB of heap\n",
                    qlonglong(pages.pageCount()), double(mallinfo2().uordblks - before) / 1e6);
    }
}

int main()
{
    memory();
    for (const qsizetype pages :
         {qsizetype(1), qsizetype(100), PrinterPages::kMaxPages, PrinterPages::kMaxPages + 200})
        measure(pages);
    return 0;
}
