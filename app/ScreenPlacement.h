#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace halvex {

// Where a window of the given size whose outer top-left corner was saved at saved opens:
// there while enough of its top edge (where the title bar is) lies on one of the screens
// to be seen and grabbed; otherwise, its screen being gone, centred in the primary
// screen's available area.
QPoint placeOnScreens(QPoint saved, QSize size, const QList<QRect>& screens,
                      const QRect& primaryAvailable);

} // namespace halvex
