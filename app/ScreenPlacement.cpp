#include "app/ScreenPlacement.h"

#include <algorithm>

namespace halvex {

namespace {

// The strip along the window's top that must lie on a screen: about a title bar's height,
// and enough of its width to take hold of.
constexpr int kTitleHeight = 24;
constexpr int kGripWidth = 48;
constexpr int kGripHeight = 8;

} // namespace

QPoint placeOnScreens(QPoint saved, QSize size, const QList<QRect>& screens,
                      const QRect& primaryAvailable)
{
    const QRect top(saved, QSize(size.width(), kTitleHeight));
    for (const QRect& screen : screens) {
        const QRect seen = screen.intersected(top);
        if (seen.width() >= kGripWidth && seen.height() >= kGripHeight)
            return saved;
    }
    const QSize room = primaryAvailable.size() - size;
    // A window larger than the screen keeps its title bar on it.
    return primaryAvailable.topLeft() +
           QPoint(std::max(0, room.width() / 2), std::max(0, room.height() / 2));
}

} // namespace halvex
