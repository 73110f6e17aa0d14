#pragma once

#include <QByteArray>
#include <QList>

#include <deque>

namespace halvex {

// Flushed printer lines laid out as a printer of the CoCo's day lays them out: rows of
// kColumns characters, kRows rows to a page. Each line's bytes are shown as the printer
// window shows them (printerLineText: caret notation, tabs to multiples of 8); a line
// longer than a row wraps as the window wraps it (after the last space that fits, else
// at the margin); a form feed starts a new page (several make empty pages; one before the
// first row makes none, and one right after a page filled up no empty page). Rows are
// Latin-1 text.
// The pages kept are bounded: beyond maxPages the oldest go first, and dropped() counts them.
class PrinterPages {
public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 66;
    // About 5 MiB of text at most (1,000 pages of 66 rows of 80 characters), kept in about
    // as much memory.
    static constexpr qsizetype kMaxPages = 1000;

    explicit PrinterPages(qsizetype maxPages = kMaxPages) : maxPages_(maxPages) {}

    // Appends flushed lines (raw bytes without line ends), continuing the last page.
    void addLines(const QList<QByteArray>& lines);
    void clear();

    // The pages, oldest first; the last may be partly filled. None before any row.
    qsizetype pageCount() const { return qsizetype(pages_.size()); }
    QList<QByteArray> rows(qsizetype page) const;
    // Pages dropped at the front to keep within the bound.
    qsizetype dropped() const { return dropped_; }

    // One row of text cut into rows as the printer window wraps it.
    static QList<QByteArray> wrapRow(const QByteArray& text);

private:
    void addRow(const QByteArray& row);

    // A page's rows in one piece, each ended by '\n': a few bytes for each row beyond its
    // text, where a block of its own would cost a hundred.
    struct Page {
        QByteArray text;
        int rows = 0;
    };
    qsizetype maxPages_;
    std::deque<Page> pages_;
    qsizetype dropped_ = 0;
    // Form feeds met since the last row, not yet turned into page breaks.
    int formFeeds_ = 0;
};

} // namespace halvex
