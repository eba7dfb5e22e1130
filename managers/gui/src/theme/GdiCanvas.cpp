/*
 * Wraps a QPainter for integer drawing with exclusive right and bottom edges and end-exclusive
 * lines. Each canvas saves the painter's state when built and restores it when destroyed, so the
 * pens and brushes it sets do not outlast it.
 */
#include "GdiCanvas.h"

#include <QPen>

TGdiCanvas::TGdiCanvas(QPainter& painter) : FPainter(painter) {
    FPainter.save();
    // With antialiasing off, cosmetic lines and fills land on whole pixels.
    FPainter.setRenderHint(QPainter::Antialiasing, false);
}

TGdiCanvas::~TGdiCanvas() { FPainter.restore(); }

void TGdiCanvas::FillRect(const TGdiRect& r, const QColor& color) {
    if (!r.Empty()) FPainter.fillRect(r.ToQRect(), color);
}

void TGdiCanvas::Rectangle(const TGdiRect& r, const QColor& pen, std::optional<QColor> brush) {
    if (r.Empty()) return;
    // The fill goes first so the outline painted after it lies on top.
    if (brush) FillRect(r.Inset(1), *brush);
    FPainter.setPen(QPen(pen, 0));
    FPainter.setBrush(Qt::NoBrush);
    // A cosmetic pen outlines width + 1 pixels, so Right - Left - 1 keeps the outline inside the
    // exclusive edges.
    FPainter.drawRect(QRect(r.Left, r.Top, r.Right - r.Left - 1, r.Bottom - r.Top - 1));
}

void TGdiCanvas::RoundRect(const TGdiRect& r, int corner, const QColor& pen, std::optional<QColor> brush) {
    if (r.Empty()) return;
    FPainter.setPen(QPen(pen, 0));
    FPainter.setBrush(brush ? QBrush(*brush) : QBrush(Qt::NoBrush));
    FPainter.drawRoundedRect(QRect(r.Left, r.Top, r.Right - r.Left - 1, r.Bottom - r.Top - 1), corner / 2.0,
                             corner / 2.0);
}

void TGdiCanvas::Line(int x1, int y1, int x2, int y2, const QColor& pen) {
    if (x1 == x2 && y1 == y2) return;
    // The last pixel is one step back from the end point, along the line's direction.
    const int x3 = x2 - (x2 > x1) + (x2 < x1), y3 = y2 - (y2 > y1) + (y2 < y1);
    FPainter.setPen(QPen(pen, 0));
    FPainter.drawLine(x1, y1, x3, y3);
}

void TGdiCanvas::VerticalGradient(const TGdiRect& r, const QColor& top, const QColor& bottom) {
    const int rows = r.Bottom - r.Top;
    for (int i = 0; i < rows; i++) {
        // t runs from 0 on the first row to 1 on the last: 5 rows give 0, 0.25, 0.5, 0.75 and 1,
        // and a single row takes the top colour.
        const double t = rows > 1 ? double(i) / (rows - 1) : 0;
        const QColor c(qRound(top.red() + (bottom.red() - top.red()) * t),
                       qRound(top.green() + (bottom.green() - top.green()) * t),
                       qRound(top.blue() + (bottom.blue() - top.blue()) * t));
        FillRect({r.Left, r.Top + i, r.Right, r.Top + i + 1}, c);
    }
}
