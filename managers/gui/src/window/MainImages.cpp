/*
 * Draws the main window's icons in code rather than loading them. Each lambda paints onto a
 * transparent 32-pixel square through Drawn, and the disk and badge helpers share the drawing of
 * the disk-based images. MainImages returns them in a fixed order, so an image's position in the
 * vector is its index for the window.
 */
#include "MainImages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <functional>

namespace {

// Every coordinate below assumes this 32-pixel side; changing it scales nothing.
constexpr int kSide = 32;

QIcon Drawn(const std::function<void(QPainter&)>& draw) {
    QPixmap pixmap(kSide, kSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    // The painter is ended before the pixmap is wrapped, so the icon holds the finished drawing.
    painter.end();
    return QIcon(pixmap);
}

// A disk: a rounded box with a light in the colour given.
void Disk(QPainter& p, const QColor& light) {
    p.setPen(QPen(QColor(0x40, 0x40, 0x48), 1.5));
    p.setBrush(QColor(0xB8, 0xC0, 0xCC));
    p.drawRoundedRect(QRectF(3, 9, 26, 15), 3, 3);
    p.setBrush(light);
    p.drawEllipse(QRectF(21, 18, 4, 4));
}

// Fills a 15-pixel circle in the lower right, from 16 to 31 on both axes. It then leaves a white,
// round-capped pen set for the mark lambda to stroke with.
void Badge(QPainter& p, const QColor& color, const std::function<void(QPainter&)>& mark) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(16, 16, 15, 15));
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
    mark(p);
}

} // namespace

std::vector<QIcon> MainImages() {
    const QColor green(0x2E, 0xA0, 0x44), red(0xD0, 0x30, 0x30), blue(0x28, 0x6C, 0xD0);
    std::vector<QIcon> images;
    images.push_back(Drawn([&](QPainter& p) { // add
        Disk(p, Qt::gray);
        Badge(p, green, [](QPainter& q) {
            // The plus is centred on the badge centre at 23.5 (16 + 15 / 2), with arms 4 pixels
            // each way.
            q.drawLine(QPointF(23.5, 19.5), QPointF(23.5, 27.5));
            q.drawLine(QPointF(19.5, 23.5), QPointF(27.5, 23.5));
        });
    }));
    images.push_back(Drawn([&](QPainter& p) { // delete
        Disk(p, Qt::gray);
        Badge(p, red, [](QPainter& q) {
            q.drawLine(QPointF(20.5, 20.5), QPointF(26.5, 26.5));
            q.drawLine(QPointF(26.5, 20.5), QPointF(20.5, 26.5));
        });
    }));
    images.push_back(Drawn([&](QPainter& p) { Disk(p, green); })); // mounted
    images.push_back(Drawn([&](QPainter& p) {                      // unmounted
        // The opacity applies to the whole disk, outline and light, so it reads as faded.
        p.setOpacity(0.55);
        Disk(p, Qt::darkGray);
    }));
    images.push_back(Drawn([&](QPainter& p) { // refresh
        p.setPen(QPen(blue, 3.5, Qt::SolidLine, Qt::RoundCap));
        // Qt arc angles are in sixteenths of a degree: the arc starts at 60° and runs 280° to
        // 340°. This leaves an 80° gap at the upper right where the arrow head sits.
        p.drawArc(QRectF(6, 6, 20, 20), 60 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        QPainterPath head;
        head.moveTo(19, 2);
        head.lineTo(27, 8);
        head.lineTo(18, 12);
        head.closeSubpath();
        p.drawPath(head);
    }));
    images.push_back(Drawn([&](QPainter& p) { // help
        p.setPen(Qt::NoPen);
        p.setBrush(blue);
        p.drawEllipse(QRectF(3, 3, 26, 26));
        // The question mark drawn, not written: a glyph would load a bold face at the program's start.
        QPainterPath mark;
        // QPainterPath angles are plain degrees, unlike drawArc. The curve starts at 150° and
        // sweeps 210° clockwise to -60° before the stem runs down to 20.
        mark.arcMoveTo(QRectF(11, 7, 10, 10), 150);
        mark.arcTo(QRectF(11, 7, 10, 10), 150, -210);
        mark.lineTo(16, 18.5);
        mark.lineTo(16, 20);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(mark);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        // The dot is a 2-pixel-radius circle, placed below the stem's end at 20.
        p.drawEllipse(QPointF(16, 24.6), 2, 2);
    }));
    images.push_back(Drawn([&](QPainter& p) { // save to image
        p.setPen(QPen(QColor(0x20, 0x30, 0x60), 1.5));
        p.setBrush(blue);
        p.drawRoundedRect(QRectF(5, 5, 22, 22), 2, 2);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(10, 5, 12, 8));
        p.drawRect(QRectF(9, 17, 14, 10));
    }));
    // The empty icon keeps slot 7, so the application image stays at index 8.
    images.push_back(QIcon());
    images.push_back(Drawn([&](QPainter& p) { // the application: a memory module
        p.setPen(QPen(QColor(0x20, 0x50, 0x20), 1.5));
        p.setBrush(green);
        p.drawRect(QRectF(2, 9, 28, 13));
        p.setBrush(QColor(0x20, 0x20, 0x28));
        // Four chips sit at x 5, 11.5, 18 and 24.5, each 4.5 wide.
        for (int i = 0; i < 4; ++i) p.drawRect(QRectF(5 + i * 6.5, 12, 4.5, 7));
        p.setPen(QPen(QColor(0xD4, 0xA0, 0x20), 1.5));
        // Nine pins run from x 4 to 28 in steps of 3, below the board's bottom edge at 22.
        for (int i = 0; i < 9; ++i) p.drawLine(QPointF(4 + i * 3, 22), QPointF(4 + i * 3, 26));
    }));
    return images;
}
