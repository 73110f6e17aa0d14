#include "app/ActivityLogView.h"

#include "app/TextCells.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace halvex {

namespace {

constexpr int kTopMargin = 1;
constexpr int kAutoScrollMs = 50;

// Liberation Mono, Courier New's metric twin, at 9 pixels: 5.4-pixel cells fit a whole
// sector line of 67 characters into the log's design width of 417 pixels.
QFont makeLogFont()
{
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(9);
    return font;
}

} // namespace

// A vertical scroll bar that repaints only when what it shows changes. A long log that
// grows by a line or two per batch moves the handle by less than a pixel, and a repaint
// of the bar (a gradient fill, shared out to worker threads) costs more than the new rows.
class QuietScrollBar final : public QScrollBar {
public:
    explicit QuietScrollBar(QWidget* parent) : QScrollBar(Qt::Vertical, parent)
    {
        late_.setSingleShot(true);
        connect(&late_, &QTimer::timeout, this, [this] { update(); });
    }

    // Changes between hold() and release() repaint once, at the release, and only if the
    // bar then looks different: a new range with the old value and then the new value at
    // the bottom is no change on screen. While lines keep coming, it repaints at most once
    // a kScrollBarCatchUpMs, at a release, and a kScrollBarCatchUpMs after the last batch.
    // A timer that ran from the last repaint would wake the program a few milliseconds
    // before every other batch.
    void hold() { held_ = true; }
    void release()
    {
        held_ = false;
        if (painted_ && look() == *painted_)
            return;
        // A batch that comes on time finds the bar due, although the last repaint came a
        // moment after its own batch.
        constexpr int kSlackMs = 10;
        const qint64 since =
            lastPaint_.isValid() ? lastPaint_.elapsed() : ActivityLogView::kScrollBarCatchUpMs;
        if (since >= ActivityLogView::kScrollBarCatchUpMs - kSlackMs)
            update();
        else
            late_.start(ActivityLogView::kScrollBarCatchUpMs);
    }

protected:
    void sliderChange(SliderChange change) override
    {
        // The base class only repaints; value, range and page are kept before this call.
        if (change != SliderOrientationChange && (held_ || (painted_ && look() == *painted_)))
            return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override
    {
        painted_ = look();
        lastPaint_.restart();
        late_.stop();
        QScrollBar::paintEvent(event);
    }

private:
    // What value, range and page step change on screen: where the handle is drawn, and
    // whether the bar is at one of its ends (a style may draw an arrow greyed there).
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                value() == minimum(), value() == maximum()};
    }

    std::optional<Look> painted_;
    bool held_ = false;
    QElapsedTimer lastPaint_;
    QTimer late_; // the repaint that waits for its time
};

ActivityLogView::ActivityLogView(QWidget* parent)
    : QAbstractScrollArea(parent), bar_(new QuietScrollBar(this))
{
    setVerticalScrollBar(bar_);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);

    autoScrollTimer_.setInterval(kAutoScrollMs);
    connect(&autoScrollTimer_, &QTimer::timeout, this, &ActivityLogView::autoScroll);

    setLogFont(makeLogFont());
}

ActivityLogView::~ActivityLogView() = default;

void ActivityLogView::setLogFont(const QFont& font)
{
    logFont_ = font;
    rawFont_ = QRawFont::fromFont(logFont_);
    const QFontMetricsF metrics(logFont_);
    advance_ = std::max(1.0, metrics.horizontalAdvance(QString(100, u'0')) / 100.0);
    rowHeight_ = std::max(1, int(std::ceil(metrics.lineSpacing())));
    ascent_ = int(std::ceil(metrics.ascent()));
    rewrapKeepingBottom();
    viewport()->update();
}

void ActivityLogView::appendLine(const QString& line)
{
    if (!flushQueued_) {
        // The scroll bar and the screen catch up once per turn of the event loop, and at
        // most once per refresh interval, however many lines come in until then.
        QScrollBar* bar = verticalScrollBar();
        followBottom_ = bar->value() >= bar->maximum();
        valueBeforeAppends_ = bar->value();
        firstPendingRow_ = totalRows_;
        firstPendingLine_ = store_.count();
        pendingTextStart_ = textLength_;
        flushQueued_ = true;
        refresh_.request();
    }
    if (line.contains(u'\n') || line.contains(u'\r')) {
        QString text = line;
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
        for (const QString& piece : text.split(u'\n'))
            appendOne(piece);
    } else {
        appendOne(line);
    }
}

void ActivityLogView::appendLines(const QStringList& lines)
{
    for (const QString& line : lines)
        appendLine(line);
    flushAppends();
}

void ActivityLogView::flushAppends()
{
    if (!flushQueued_)
        return;
    flushQueued_ = false;
    refresh_.refreshed();
    bar_->hold();
    updateScrollBar();
    QScrollBar* bar = verticalScrollBar();
    // Follow the new lines unless the view was moved meanwhile.
    if (followBottom_ && bar->value() == valueBeforeAppends_)
        bar->setValue(bar->maximum()); // scrolls what is on screen up
    bar_->release();
    // The new rows, where they are in view.
    const qint64 shown = firstPendingRow_ - bar->value();
    if (shown <= pageRows()) {
        const int y = kTopMargin + int(std::max<qint64>(shown, 0)) * rowHeight_;
        viewport()->update(0, y, viewport()->width(), viewport()->height() - y);
    }
    if (isSignalConnected(QMetaMethod::fromSignal(&ActivityLogView::textAppended)))
        announceAppended(firstPendingLine_, pendingTextStart_);
}

void ActivityLogView::announceAppended(int first, qint64 start)
{
    if (first >= store_.count())
        return;
    // The line break before the first new line is part of what was inserted.
    const QString text =
        (first > 0 ? QStringLiteral("\n") : QString()) + joinedLines(first, store_.count() - 1);
    emit textAppended(start, text);
}

void ActivityLogView::appendOne(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const uint32_t size = uint32_t(utf8.size());
    // The width is counted on what is stored, so that it matches what is drawn later.
    const uint32_t width = cellsOfUtf8(utf8);
    const int index = store_.count();
    if (index % kBlockLines == 0)
        blockFirstRow_.push_back(totalRows_);
    store_.append(utf8.constData(), size, width);
    textLength_ += (index > 0 ? 1 : 0) + text.size();
    maxWidth_ = std::max(maxWidth_, width);
    totalRows_ += rowsOf(store_.at(index));
}

void ActivityLogView::clear()
{
    if (textLength_ > 0 &&
        isSignalConnected(QMetaMethod::fromSignal(&ActivityLogView::textCleared)))
        emit textCleared(toPlainText());
    textLength_ = 0;
    ++clears_;
    store_.clear();
    blockFirstRow_.clear();
    blockFirstRow_.shrink_to_fit();
    totalRows_ = 0;
    maxWidth_ = 0;
    anchor_ = cursor_ = pressLine_ = -1;
    dragging_ = false;
    flushQueued_ = false;
    autoScrollTimer_.stop();
    updateScrollBar();
    viewport()->update();
}

QString ActivityLogView::line(int i) const
{
    if (i < 0 || i >= store_.count())
        return QString();
    return store_.at(i).text();
}

QString ActivityLogView::joinedLines(int first, int last) const
{
    if (first > last)
        return QString();
    std::size_t total = std::size_t(last - first);
    for (int i = first; i <= last; ++i)
        total += store_.at(i).size;
    QByteArray bytes;
    bytes.reserve(qsizetype(total));
    for (int i = first; i <= last; ++i) {
        if (i > first)
            bytes.append('\n');
        const LogLineStore::Line l = store_.at(i);
        bytes.append(l.data, qsizetype(l.size));
    }
    return QString::fromUtf8(bytes);
}

QString ActivityLogView::toPlainText() const
{
    return joinedLines(0, store_.count() - 1);
}

void ActivityLogView::copyAllToClipboard()
{
    // Every line ends with a line end, the last one too: pasted into a file, the log is
    // a proper text file.
    QString text = toPlainText();
    if (store_.count() > 0)
        text += QLatin1Char('\n');
    QGuiApplication::clipboard()->setText(text);
    clearSelection();
}

QString ActivityLogView::selectedText() const
{
    if (!hasSelection())
        return QString();
    return joinedLines(std::min(anchor_, cursor_), std::max(anchor_, cursor_));
}

void ActivityLogView::selectAll()
{
    if (store_.count() == 0)
        return;
    anchor_ = 0;
    cursor_ = store_.count() - 1;
    viewport()->update();
}

void ActivityLogView::clearSelection()
{
    if (!hasSelection())
        return;
    anchor_ = cursor_ = -1;
    viewport()->update();
}

void ActivityLogView::copySelection()
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

int ActivityLogView::pageRows() const
{
    return std::max(1, (viewport()->height() - kTopMargin) / rowHeight_);
}

std::size_t ActivityLogView::allocatedBytes() const
{
    return store_.allocatedBytes() + blockFirstRow_.capacity() * sizeof(qint64);
}

int ActivityLogView::rowsOf(const LogLineStore::Line& l) const
{
    if (l.width <= uint32_t(columns_))
        return 1;
    if (l.isAscii())
        return int((l.width + uint32_t(columns_) - 1) / uint32_t(columns_));
    return wrapRows(l.text(), columns_, [](qsizetype, qsizetype) {});
}

std::pair<int, int> ActivityLogView::lineAtRow(qint64 row) const
{
    const int count = store_.count();
    if (row >= totalRows_)
        return {count, 0};
    if (maxWidth_ <= uint32_t(columns_))
        return {int(row), 0};
    const auto block = std::upper_bound(blockFirstRow_.begin(), blockFirstRow_.end(), row) - 1;
    qint64 first = *block;
    for (int i = int(block - blockFirstRow_.begin()) * kBlockLines; i < count; ++i) {
        const int rows = rowsOf(store_.at(i));
        if (row < first + rows)
            return {i, int(row - first)};
        first += rows;
    }
    return {count, 0};
}

qint64 ActivityLogView::firstRowOf(int line) const
{
    if (maxWidth_ <= uint32_t(columns_) || line <= 0)
        return std::max(line, 0);
    if (line >= store_.count())
        return totalRows_;
    qint64 row = blockFirstRow_[std::size_t(line / kBlockLines)];
    for (int i = line - line % kBlockLines; i < line; ++i)
        row += rowsOf(store_.at(i));
    return row;
}

void ActivityLogView::updateColumns()
{
    const qreal room = viewport()->width() - 2 * kMargin;
    const int columns = std::max(1, int(std::floor(room / advance_ + 0.001)));
    if (columns == columns_)
        return;

    // Keep the line at the top of the view in place, or the bottom in view.
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    const auto [topLine, topRow] = lineAtRow(bar->value());

    columns_ = columns;
    relayout();
    updateScrollBar();
    if (atBottom) {
        bar->setValue(bar->maximum());
    } else if (topLine < store_.count()) {
        const int rows = rowsOf(store_.at(topLine));
        bar->setValue(int(std::min<qint64>(firstRowOf(topLine) + std::min(topRow, rows - 1),
                                           std::numeric_limits<int>::max())));
    }
    viewport()->update();
}

void ActivityLogView::relayout()
{
    const int count = store_.count();
    if (maxWidth_ <= uint32_t(columns_)) {
        for (std::size_t b = 0; b < blockFirstRow_.size(); ++b)
            blockFirstRow_[b] = qint64(b) * kBlockLines;
        totalRows_ = count;
        return;
    }
    qint64 rows = 0;
    for (int i = 0; i < count; ++i) {
        if (i % kBlockLines == 0)
            blockFirstRow_[std::size_t(i / kBlockLines)] = rows;
        rows += rowsOf(store_.at(i));
    }
    totalRows_ = rows;
}

void ActivityLogView::updateScrollBar()
{
    QScrollBar* bar = verticalScrollBar();
    const int page = pageRows();
    const qint64 maximum = std::max<qint64>(0, totalRows_ - page);
    bar->setPageStep(page);
    bar->setRange(0, int(std::min<qint64>(maximum, std::numeric_limits<int>::max())));
}

void ActivityLogView::rewrapKeepingBottom()
{
    flushAppends();
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    updateColumns();
    updateScrollBar();
    if (atBottom)
        bar->setValue(bar->maximum());
}

void ActivityLogView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    rewrapKeepingBottom();
}

void ActivityLogView::scrollContentsBy(int, int dy)
{
    // A scroll by less than a page moves the pixels already drawn and paints only the rows
    // that come into view.
    if (std::abs(dy) < pageRows())
        viewport()->scroll(0, dy * rowHeight_);
    else
        viewport()->update();
}

void ActivityLogView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    painter.setFont(logFont_);
    const QPalette& pal = palette();
    const QRect dirty = event->rect();
    const int width = viewport()->width();
    const int selFirst = std::min(anchor_, cursor_);
    const int selLast = std::max(anchor_, cursor_);

    auto [line, row] = lineAtRow(verticalScrollBar()->value());
    int y = kTopMargin;
    const int count = store_.count();
    for (; line < count && y <= dirty.bottom(); ++line, row = 0) {
        const LogLineStore::Line l = store_.at(line);
        const bool selected = hasSelection() && line >= selFirst && line <= selLast;
        auto drawSelection = [&](bool selected) {
            if (selected)
                painter.fillRect(0, y, width, rowHeight_, pal.highlight());
            painter.setPen(pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
        };
        auto drawRow = [&](QString text) {
            if (y + rowHeight_ > dirty.top()) {
                drawSelection(selected);
                blankControls(text);
                painter.drawText(QPointF(kMargin, y + ascent_), text);
            }
            y += rowHeight_;
        };
        if (l.isAscii()) {
            const uint32_t columns = uint32_t(columns_);
            const int rows = rowsOf(l);
            for (int r = row; r < rows && y <= dirty.bottom(); ++r) {
                if (y + rowHeight_ <= dirty.top()) {
                    y += rowHeight_;
                    continue;
                }
                const uint32_t start = uint32_t(r) * columns;
                const uint32_t length = std::min(columns, l.size - std::min(l.size, start));
                QString text = QString::fromLatin1(l.data + start, qsizetype(length));
                blankControls(text);
                // Plain ASCII in one font needs no shaping: its glyphs go straight on screen.
                if (const std::optional<QGlyphRun> run = asciiGlyphs(text)) {
                    drawSelection(selected);
                    painter.drawGlyphRun(QPointF(kMargin, y + ascent_), *run);
                    y += rowHeight_;
                } else {
                    drawRow(text);
                }
            }
        } else {
            const QString text = l.text();
            int r = 0;
            wrapRows(text, columns_, [&](qsizetype start, qsizetype length) {
                if (r++ >= row && y <= dirty.bottom())
                    drawRow(text.mid(start, length));
            });
        }
    }
}

std::optional<QGlyphRun> ActivityLogView::asciiGlyphs(const QString& text) const
{
    if (!rawFont_.isValid())
        return std::nullopt;
    const QList<quint32> glyphs = rawFont_.glyphIndexesForString(text);
    // A character that the font lacks is drawn from another font by the text layout.
    if (glyphs.size() != text.size() || glyphs.contains(0u))
        return std::nullopt;
    const QList<QPointF> advances = rawFont_.advancesForGlyphIndexes(glyphs);
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    QPointF pen;
    for (const QPointF& advance : advances) {
        positions.append(pen);
        pen += advance;
    }
    QGlyphRun run;
    run.setRawFont(rawFont_);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    return run;
}

void ActivityLogView::keyPressEvent(QKeyEvent* event)
{
    QScrollBar* bar = verticalScrollBar();
    if (event == QKeySequence::Copy) {
        copySelection();
    } else if (event == QKeySequence::SelectAll) {
        selectAll();
    } else if (event == QKeySequence::MoveToStartOfDocument || event->key() == Qt::Key_Home) {
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (event == QKeySequence::MoveToEndOfDocument || event->key() == Qt::Key_End) {
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    } else {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

int ActivityLogView::lineAtY(int y) const
{
    if (store_.count() == 0)
        return -1;
    const qint64 row =
        verticalScrollBar()->value() + qint64(std::floor(double(y - kTopMargin) / rowHeight_));
    const qint64 clamped = std::clamp<qint64>(row, 0, totalRows_ - 1);
    return lineAtRow(clamped).first;
}

void ActivityLogView::extendSelectionTo(int line)
{
    if (line < 0 || pressLine_ < 0)
        return;
    if (anchor_ == pressLine_ && cursor_ == line)
        return;
    anchor_ = pressLine_;
    cursor_ = line;
    viewport()->update();
}

void ActivityLogView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const int line = lineAtY(event->position().toPoint().y());
    if ((event->modifiers() & Qt::ShiftModifier) && hasSelection()) {
        // Shift+click extends the selection from where it was started.
        pressLine_ = anchor_;
        extendSelectionTo(line);
    } else {
        clearSelection();
        pressLine_ = line;
    }
    pressPos_ = event->position().toPoint();
    dragging_ = pressLine_ >= 0;
    event->accept();
}

void ActivityLogView::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    // A click that wanders a pixel or two is still a click, not a selection.
    if (!hasSelection() && (pos - pressPos_).manhattanLength() < QApplication::startDragDistance())
        return;
    dragY_ = pos.y();
    extendSelectionTo(lineAtY(std::clamp(dragY_, 0, viewport()->height() - 1)));
    const bool outside = dragY_ < 0 || dragY_ >= viewport()->height();
    if (outside && !autoScrollTimer_.isActive())
        autoScrollTimer_.start();
    else if (!outside)
        autoScrollTimer_.stop();
    event->accept();
}

void ActivityLogView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !dragging_) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    autoScrollTimer_.stop();
    setPrimarySelection();
    event->accept();
}

void ActivityLogView::autoScroll()
{
    const int height = viewport()->height();
    const int beyond = dragY_ < 0 ? dragY_ : dragY_ >= height ? dragY_ - height + 1 : 0;
    if (beyond == 0 || !dragging_) {
        autoScrollTimer_.stop();
        return;
    }
    // The farther the pointer is outside, the faster the view follows it.
    const int step = (beyond < 0 ? -1 : 1) * (1 + std::abs(beyond) / rowHeight_);
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + step);
    extendSelectionTo(lineAtY(std::clamp(dragY_, 0, height - 1)));
}

void ActivityLogView::setPrimarySelection()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void ActivityLogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, &ActivityLogView::copySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(hasSelection());
    menu.addSeparator();
    QAction* all = menu.addAction(tr("Select &All"), this, &ActivityLogView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(store_.count() > 0);
    menu.exec(event->globalPos());
}

} // namespace halvex
