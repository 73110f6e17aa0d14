/*
 * Trades memory for repaint time by keeping rendered pictures and copying them to the screen.
 * Backdrop holds one picture of its parent's background and renders it again when it no longer
 * fits; PanelCacheStyle holds one per look of a line edit's panel and passes other elements to the
 * base style. Both keep pictures in device pixels, so a change of pixel ratio leads to a new one.
 */
#include "app/FieldPainting.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionFrame>

#include <algorithm>

namespace halvex {

namespace {

// A transparent picture of size at the device's pixel ratio.
QPixmap clearPicture(QSize size, qreal ratio)
{
    QPixmap picture(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    return picture;
}

} // namespace

Backdrop::Backdrop(QWidget* parent) : QWidget(parent)
{
    // Promises Qt that paintEvent fills every pixel, so nothing behind is drawn first; lower()
    // then puts the widget beneath its existing siblings.
    setAttribute(Qt::WA_OpaquePaintEvent);
    lower();
}

void Backdrop::changeEvent(QEvent* event)
{
    // Dropped at any change event; the next paint makes it anew.
    picture_ = QPixmap();
    QWidget::changeEvent(event);
}

void Backdrop::paintEvent(QPaintEvent* event)
{
    const qreal ratio = devicePixelRatioF();
    if (picture_.isNull() || picture_.size() != size() * ratio) {
        // The parent's own drawing only: its background and frame, none of its children.
        picture_ = clearPicture(size(), ratio);
        parentWidget()->render(&picture_, QPoint(), QRegion(geometry()),
                               QWidget::DrawWindowBackground);
    }
    QPainter painter(this);
    // Source mode replaces the pixels, alpha included, instead of blending with what was there.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // The source rectangle is in the picture's device pixels: at ratio 2, a 20x10 area at (10,5)
    // is read as 40x20 at (20,10).
    painter.drawPixmap(
        event->rect(), picture_,
        QRectF(QPointF(event->rect().topLeft()) * ratio, QSizeF(event->rect().size()) * ratio));
}

PanelCacheStyle::PanelCacheStyle()
    : QProxyStyle(QStyleFactory::create(QApplication::style()->name()))
{
}

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const
{
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element != PE_PanelLineEdit || !frame || option->rect.isEmpty())
        return QProxyStyle::drawPrimitive(element, option, painter, widget);
    const Look look{option->rect.size(),        int(option->state),
                    option->palette.cacheKey(), frame->lineWidth,
                    int(option->direction),     painter->device()->devicePixelRatioF()};
    auto found = std::find_if(panels_.begin(), panels_.end(),
                              [&](const auto& entry) { return entry.first == look; });
    if (found == panels_.end()) {
        // Empties the whole list at 16 entries; looks still in use are drawn again at their next
        // paint.
        if (panels_.size() >= kMaxPanels) // the palette or the style changed meanwhile
            panels_.clear();
        QPixmap panel = clearPicture(look.size, look.ratio);
        QStyleOptionFrame at(*frame);
        // Drawn at the origin, so fields of one look share a picture wherever they stand.
        at.rect.moveTo(0, 0);
        QPainter p(&panel);
        QProxyStyle::drawPrimitive(element, &at, &p, widget);
        // Painting must end before the pixmap is copied into the list.
        p.end();
        panels_.emplace_back(look, panel);
        found = panels_.end() - 1;
    }
    const QPixmap& panel = found->second;
    painter->drawPixmap(option->rect.topLeft(), panel);
}

} // namespace halvex
