#pragma once

#include "app/LogLineStore.h"
#include "gui/RefreshThrottle.h"
#include <QAbstractScrollArea>
#include <QFont>
#include <QGlyphRun>
#include <QPoint>
#include <QRawFont>
#include <QString>
#include <QStringList>

#include <QTimer>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace halvex {

class QuietScrollBar;

// The activity log: a read-only list of lines, wrapped to the viewport width in a fixed
// monospaced font, with a vertical scroll bar counted in screen rows. Appending costs the
// same with a million lines as with none; only the visible rows are ever laid out.
class ActivityLogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit ActivityLogView(QWidget* parent = nullptr);
    ~ActivityLogView() override;

    // While lines keep coming, the scroll bar catches up with them at most this often: the
    // handle of a short log moves at every batch, and the bar's repaint costs more than
    // the new rows.
    static constexpr int kScrollBarCatchUpMs = 1000;

    // Appends one line; a text with line breaks becomes one line per piece. If the view
    // showed the last row, it scrolls so that it still does. The scroll bar and the screen
    // follow at the next turn of the event loop, once for all lines appended until then.
    void appendLine(const QString& line);
    // Appends lines that come in one batch, already spaced by the sender (the server hands
    // them over at most once a second): the scroll bar and the screen follow at once,
    // in the same repaint as whatever else the batch changed.
    void appendLines(const QStringList& lines);
    // Removes every line and the selection.
    void clear();
    // How often clear() has run: lines with the same number may hold other text.
    int clearCount() const { return clears_; }
    int lineCount() const { return store_.count(); }
    // Line i as it was appended; an empty string when i is out of range.
    QString line(int i) const;
    // All lines joined with "\n".
    QString toPlainText() const;
    // The whole text to the clipboard, each line ended by "\n"; nothing stays selected
    // afterwards.
    void copyAllToClipboard();

    bool hasSelection() const { return anchor_ >= 0; }
    // Shortest time between two screen updates while lines keep coming (0: every turn
    // of the event loop).
    void setRefreshInterval(int ms) { refresh_.setInterval(ms); }
    // The selected lines joined with "\n"; empty without a selection.
    QString selectedText() const;
    void selectAll();
    void clearSelection();
    // The selection to the clipboard (Ctrl+C); does nothing without a selection.
    void copySelection();

    // Characters that fit on one row; a longer line wraps onto ceil(width / columns) rows.
    int columnCount() const { return columns_; }
    // Screen rows that all lines take at the current width.
    qint64 rowCount() const { return totalRows_; }
    // Rows that fit in the viewport; the scroll bar's page.
    int pageRows() const;
    // Height of one screen row in pixels; row r of the view starts near r * rowHeight().
    int rowHeight() const { return rowHeight_; }
    // The font the log is drawn in; it should be monospaced, since rows are counted in
    // characters. The widget's own font() is not used.
    const QFont& logFont() const { return logFont_; }
    void setLogFont(const QFont& font);
    // Bytes held for the lines (text chunks, line records, row index).
    std::size_t allocatedBytes() const;

signals:
    // The text (all lines joined with "\n") grew by text at character offset position,
    // once per batch of appends as the screen follows. Emitted only while connected: a
    // screen reader's view of the log listens.
    void textAppended(qint64 position, const QString& text);
    // The whole text was removed; removed is what it was.
    void textCleared(const QString& removed);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void appendOne(const QString& text);
    // Brings the scroll bar and the screen up to the lines appended since the last call.
    void flushAppends();
    // Wraps the lines anew for the current width and font; a view at the bottom stays there.
    void rewrapKeepingBottom();
    int rowsOf(const LogLineStore::Line& l) const;
    // The glyphs of a row of plain ASCII text in the log's font, placed as the text layout
    // places them; none when the font lacks a character of it.
    std::optional<QGlyphRun> asciiGlyphs(const QString& text) const;
    // The line shown at a row and the row within that line.
    std::pair<int, int> lineAtRow(qint64 row) const;
    qint64 firstRowOf(int line) const;
    // Lines first..last joined with "\n".
    QString joinedLines(int first, int last) const;
    // Emits textAppended for lines first.., which begin at character offset start.
    void announceAppended(int first, qint64 start);
    // Recounts all rows after the column count changed.
    void relayout();
    void updateScrollBar();
    void updateColumns();
    int lineAtY(int y) const;
    void extendSelectionTo(int line);
    void autoScroll();
    void setPrimarySelection();

    static constexpr int kBlockLines = 1024; // lines per entry of the row index
    static constexpr int kMargin = 3;

    QuietScrollBar* bar_; // the vertical scroll bar
    LogLineStore store_;
    // First row of every block of kBlockLines lines, for finding the line at a row.
    std::vector<qint64> blockFirstRow_;
    qint64 totalRows_ = 0;
    uint32_t maxWidth_ = 0; // widest line so far; while it fits, every line is one row
    QFont logFont_;
    QRawFont rawFont_; // logFont_'s glyphs, for rows that need no shaping
    qreal advance_ = 6.0;
    int rowHeight_ = 12;
    int ascent_ = 9;
    int columns_ = 1;
    bool flushQueued_ = false;
    RefreshThrottle refresh_{40, this, &ActivityLogView::flushAppends};
    bool followBottom_ = false; // the view showed the last row before the pending appends
    int valueBeforeAppends_ = 0;
    qint64 firstPendingRow_ = 0;
    int firstPendingLine_ = 0;
    qint64 pendingTextStart_ = 0;
    qint64 textLength_ = 0; // characters of all lines joined with "\n", as screen readers count
    int anchor_ = -1;       // selected lines run from anchor_ to cursor_, both included
    int cursor_ = -1;
    int pressLine_ = -1; // the line where the mouse selection started
    QPoint pressPos_;
    bool dragging_ = false;
    int dragY_ = 0;
    QTimer autoScrollTimer_;
    int clears_ = 0;
};

} // namespace halvex
