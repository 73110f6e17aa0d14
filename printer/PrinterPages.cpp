#include "printer/PrinterPages.h"

#include "printer/PrinterText.h"

namespace halvex {

QList<QByteArray> PrinterPages::wrapRow(const QByteArray& text)
{
    QList<QByteArray> rows;
    qsizetype at = 0;
    while (text.size() - at > kColumns) {
        // A word that would cross the margin goes to the next row; spaces at the margin
        // end the row and are not carried over; a word longer than a row is cut.
        qsizetype end = at + kColumns;
        qsizetype next = end;
        if (text[end] == ' ') {
            while (next < text.size() && text[next] == ' ')
                ++next;
        } else {
            const qsizetype space = text.lastIndexOf(' ', end - 1);
            if (space >= at) {
                end = space + 1;
                next = end;
            }
        }
        rows << text.mid(at, end - at);
        at = next;
    }
    if (at < text.size() || rows.isEmpty())
        rows << text.mid(at);
    return rows;
}

void PrinterPages::addLines(const QList<QByteArray>& lines)
{
    for (const QByteArray& line : lines) {
        const QString text = printerLineText(line);
        if (text.isEmpty()) {
            addRow({});
            continue;
        }
        // Text between form feeds makes rows of its own; a form feed is no row.
        const QList<QStringView> parts = QStringView(text).split(QChar(kFormFeed));
        for (qsizetype i = 0; i < parts.size(); ++i) {
            // On a printer at the top of the first sheet a form feed moves nothing.
            if (i > 0 && !pages_.empty())
                ++formFeeds_;
            if (parts[i].isEmpty())
                continue;
            for (const QByteArray& row : wrapRow(parts[i].toLatin1()))
                addRow(row);
        }
    }
}

QList<QByteArray> PrinterPages::rows(qsizetype page) const
{
    const Page& p = pages_.at(size_t(page));
    QList<QByteArray> rows = p.text.split('\n');
    rows.removeLast(); // after the last row's end
    return rows;
}

void PrinterPages::addRow(const QByteArray& row)
{
    const auto newPage = [this] {
        if (!pages_.empty())
            pages_.back().text.squeeze();
        pages_.emplace_back();
        while (qsizetype(pages_.size()) > maxPages_) {
            pages_.pop_front();
            ++dropped_;
        }
    };
    if (pages_.empty())
        newPage();
    for (; formFeeds_ > 0; --formFeeds_)
        newPage();
    if (pages_.back().rows >= kRows)
        newPage();
    Page& page = pages_.back();
    page.text += row;
    page.text += '\n';
    ++page.rows;
}

void PrinterPages::clear()
{
    pages_.clear();
    dropped_ = 0;
    formFeeds_ = 0;
}

} // namespace halvex
