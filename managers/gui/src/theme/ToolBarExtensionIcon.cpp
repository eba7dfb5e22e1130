/*
 * Builds the icon of a tool bar's extension button in code. ToolBarExtensionIcon chooses an arrow
 * direction from the standard pixmap and the layout direction, then wraps a chevron engine in a
 * QIcon, which takes ownership of the engine. The engine draws two chevrons in a unit square, then
 * rotates and scales them onto the largest centred square of the requested rectangle. Its pixmap
 * call starts from a transparent pixmap and paints through the same routine.
 */
#include "ToolBarExtensionIcon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>

namespace {

// Two chevrons side by side, scaled to the rectangle they are painted in; disabled, they are faded.
class TChevronIconEngine final : public QIconEngine {
public:
    TChevronIconEngine(Qt::ArrowType arrow, const QColor& color) : FArrow(arrow), FColor(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal side = std::min(rect.width(), rect.height());
        // Squares under 4 pixels get nothing, not even a faded shape.
        if (side < 4) return;
        // Drawn pointing right in a unit square, then turned to the arrow's direction.
        QPainterPath path;
        // Each chevron is one open stroke from top through tip to bottom, with tips at x 0.44 and
        // 0.74, so the pair fills the middle half of the square.
        for (qreal left : {0.22, 0.52}) {
            path.moveTo(left, 0.25);
            path.lineTo(left + 0.22, 0.5);
            path.lineTo(left, 0.75);
        }
        // In Qt's downward y axis, a turn of 90 degrees makes the right-pointing shape point down
        // and 180 makes it point left; every other arrow stays unturned.
        const qreal turn = FArrow == Qt::DownArrow ? 90 : FArrow == Qt::LeftArrow ? 180 : 0;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        // Moves the origin to the centre of the square before rotating, so the turn is about that
        // centre. For a 24 by 16 rect: side 16, x = 0 + 4 + 8 = 12, y = 0 + 0 + 8 = 8. The later
        // translate(-0.5, -0.5) puts the unit square's centre there.
        painter->translate(rect.left() + (rect.width() - side) / 2 + side / 2,
                           rect.top() + (rect.height() - side) / 2 + side / 2);
        painter->rotate(turn);
        painter->scale(side, side);
        painter->translate(-0.5, -0.5);
        QColor color = FColor;
        if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.4);
        // The width is in unit-square coordinates: side / 10 device pixels, at least 1. For side
        // 16 that is 1.6 / 16 = 0.1.
        QPen pen(color, std::max<qreal>(1.0, side / 10) / side);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(path);
        painter->restore();
    }

    // QIconEngine's own leaves the pixmap's background undefined.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // The copy draws the same arrow in the same colour; the engine keeps no other state.
    QIconEngine* clone() const override { return new TChevronIconEngine(FArrow, FColor); }

private:
    Qt::ArrowType FArrow;
    QColor FColor;
};

// The direction is taken from the option first, then the widget, then the application.
Qt::LayoutDirection IconDirection(const QStyleOption* option, const QWidget* widget) {
    if (option) return option->direction;
    if (widget) return widget->layoutDirection();
    return QApplication::layoutDirection();
}

} // namespace

std::optional<QIcon> ToolBarExtensionIcon(QStyle::StandardPixmap pixmap, const QStyleOption* option,
                                          const QWidget* widget, const QColor& color) {
    Qt::ArrowType arrow;
    switch (pixmap) {
    case QStyle::SP_ToolBarHorizontalExtensionButton:
        arrow = IconDirection(option, widget) == Qt::RightToLeft ? Qt::LeftArrow : Qt::RightArrow;
        break;
    case QStyle::SP_ToolBarVerticalExtensionButton: arrow = Qt::DownArrow; break;
    default: return std::nullopt;
    }
    return QIcon(new TChevronIconEngine(arrow, color));
}
