#include "app/Accessibility.h"

#include "app/ActivityLogView.h"
#include "app/FieldPainting.h"

#include <QAccessibleWidget>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>
#include <vector>

namespace halvex {

namespace {

// The log's lines as one read-only text, joined by "\n". Offsets are found through the
// start of every line, counted once per line as lines come in (only while a screen reader
// asks), so that a long log costs a lookup per question, not a pass over all its text.
class ActivityLogAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ActivityLogAccessible(ActivityLogView* log)
        : QAccessibleWidget(log, QAccessible::EditableText, QStringLiteral("Activity log"))
    {
        // A screen reader hears the lines as they come, and a clear as a removal.
        QObject::connect(log, &ActivityLogView::textAppended, log,
                         [log](qint64 position, const QString& text) {
                             QAccessibleTextInsertEvent inserted(log, clampOffset(position), text);
                             QAccessible::updateAccessibility(&inserted);
                         });
        QObject::connect(log, &ActivityLogView::textCleared, log, [log](const QString& removed) {
            QAccessibleTextRemoveEvent event(log, 0, removed);
            QAccessible::updateAccessibility(&event);
        });
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.editable = false;
        s.multiLine = true;
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && log()->accessibleName().isEmpty())
            return QStringLiteral("Activity log");
        return QAccessibleWidget::text(t);
    }

    // The scroll bar and the viewport are the log's own drawing.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // QAccessibleTextInterface
    int characterCount() const override
    {
        index();
        return clampOffset(total_);
    }

    QString text(int startOffset, int endOffset) const override
    {
        index();
        QString out;
        if (startOffset >= endOffset || starts_.empty())
            return out;
        const int lines = int(starts_.size());
        for (int line = lineAt(startOffset); line < lines; ++line) {
            const qint64 start = starts_[size_t(line)];
            if (start >= endOffset)
                break;
            const QString text = log()->line(line);
            const qint64 from = std::max<qint64>(0, startOffset - start);
            const qint64 to = std::min<qint64>(text.size(), endOffset - start);
            if (to > from)
                out += text.mid(from, to - from);
            const qint64 lineBreak = start + text.size();
            if (line + 1 < lines && lineBreak >= startOffset && lineBreak < endOffset)
                out += u'\n';
        }
        return out;
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                         int* endOffset) const override
    {
        index();
        *startOffset = *endOffset = -1;
        if (starts_.empty() || offset < 0 || offset > total_)
            return {};
        if (type == QAccessible::NoBoundary) {
            *startOffset = 0;
            *endOffset = clampOffset(total_);
            return text(0, *endOffset);
        }
        const int line = lineAt(offset);
        const int lineStart = clampOffset(starts_[size_t(line)]);
        const QString text = log()->line(line);
        if (type == QAccessible::CharBoundary) {
            const int at = std::min<int>(offset - lineStart, text.size());
            const bool lineBreak = at == text.size() && line + 1 < int(starts_.size());
            *startOffset = lineStart + at;
            *endOffset = *startOffset + (at < text.size() || lineBreak ? 1 : 0);
            return lineBreak ? QStringLiteral("\n") : text.mid(at, 1);
        }
        if (type == QAccessible::WordBoundary) {
            QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
            words.setPosition(std::min<int>(offset - lineStart, text.size()));
            if (!words.isAtBoundary() || words.position() == text.size())
                words.toPreviousBoundary();
            const qsizetype from = std::max<qsizetype>(0, words.position());
            const qsizetype to = words.toNextBoundary();
            *startOffset = lineStart + int(from);
            *endOffset = lineStart + int(to < 0 ? text.size() : to);
            return text.mid(from, *endOffset - *startOffset);
        }
        // Sentence, paragraph and line: a log line is all three.
        *startOffset = lineStart;
        *endOffset = lineStart + int(text.size());
        return text;
    }

    // The piece before the one at offset holds the position just before it (a line's
    // break belongs to that line); the one after starts where it ends, past the break.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                             int* endOffset) const override
    {
        int start = 0, end = 0;
        textAtOffset(offset, type, &start, &end);
        if (start <= 0 || type == QAccessible::NoBoundary) {
            *startOffset = *endOffset = -1;
            return {};
        }
        return textAtOffset(start - 1, type, startOffset, endOffset);
    }

    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                            int* endOffset) const override
    {
        int start = 0, end = 0;
        textAtOffset(offset, type, &start, &end);
        const bool byLine = type != QAccessible::CharBoundary && type != QAccessible::WordBoundary;
        const qint64 next = qint64(end) + (byLine ? 1 : 0);
        if (end < 0 || type == QAccessible::NoBoundary || next > total_ ||
            (!byLine && next >= total_)) {
            *startOffset = *endOffset = -1;
            return {};
        }
        return textAtOffset(int(next), type, startOffset, endOffset);
    }

    // Read-only: no caret to move, and the selection is kept by whole lines in the view.
    int selectionCount() const override { return 0; }
    void selection(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    ActivityLogView* log() const { return static_cast<ActivityLogView*>(widget()); }
    static int clampOffset(qint64 n) { return int(std::min<qint64>(n, INT_MAX)); }

    // Brings the line starts up to the lines the log holds now.
    void index() const
    {
        const ActivityLogView* view = log();
        if (clears_ != view->clearCount() || int(starts_.size()) > view->lineCount()) {
            starts_.clear();
            total_ = 0;
            clears_ = view->clearCount();
        }
        for (int i = int(starts_.size()); i < view->lineCount(); ++i) {
            if (i > 0)
                ++total_; // the line break before this line
            starts_.push_back(total_);
            total_ += view->line(i).size();
        }
    }

    // The line that holds offset (the line break after a line belongs to it).
    int lineAt(qint64 offset) const
    {
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return std::max(0, int(it - starts_.begin()) - 1);
    }

    mutable std::vector<qint64> starts_;
    mutable qint64 total_ = 0;
    mutable int clears_ = -1;
};

// A piece of drawing round or behind other controls: nothing to read.
class DecorationAccessible final : public QAccessibleWidget {
public:
    explicit DecorationAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Pane) {}
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
};

QAccessibleInterface* mainWindowInterface(const QString& className, QObject* object)
{
    if (className == QLatin1String(ActivityLogView::staticMetaObject.className())) {
        if (auto* log = qobject_cast<ActivityLogView*>(object))
            return new ActivityLogAccessible(log);
    }
    if (className == QLatin1String("QFocusFrame")) {
        if (auto* frame = qobject_cast<QWidget*>(object))
            return new DecorationAccessible(frame);
    }
    if (className == QLatin1String("QWidget")) {
        auto* widget = qobject_cast<QWidget*>(object);
        if (auto* backdrop = dynamic_cast<Backdrop*>(widget))
            return new DecorationAccessible(backdrop);
        // The panel that holds the four drives.
        if (widget && widget->objectName() == QLatin1String("DrivePanel"))
            return new QAccessibleWidget(widget, QAccessible::Grouping);
    }
    return nullptr;
}

} // namespace

void installMainWindowAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(mainWindowInterface);
        return true;
    }();
    (void)installed;
}

} // namespace halvex
