#pragma once

#include <QPixmap>
#include <QProxyStyle>
#include <QWidget>

#include <utility>
#include <vector>

// Cheap repaints for controls whose contents change many times a second (the statistics
// fields): they repaint over an opaque backdrop with cached panels instead of over their
// parents and the window.
namespace halvex {

// Lies behind controls whose contents change often, opaque, and shows there what its
// parent draws behind them from a picture taken once (again after a resize or a change of
// palette or style). A control that repaints then repaints over this alone: its parent and
// the window behind it are not drawn again.
class Backdrop final : public QWidget {
public:
    explicit Backdrop(QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
};

// The application's style, with the panel of a line edit drawn from a picture per look
// (size, state, palette): the statistics fields repaint many times a second, and the
// panel's rounded, antialiased frame cost more than their text.
class PanelCacheStyle final : public QProxyStyle {
public:
    // A style of the application's kind of its own (the proxy owns its base style).
    PanelCacheStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;

private:
    struct Look {
        QSize size;
        int state = 0;
        qint64 palette = 0;
        int lineWidth = 0;
        int direction = 0;
        qreal ratio = 1;
        bool operator==(const Look&) const = default;
    };
    static constexpr std::size_t kMaxPanels = 16;
    mutable std::vector<std::pair<Look, QPixmap>> panels_;
};

} // namespace halvex
