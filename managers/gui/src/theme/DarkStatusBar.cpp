/*
 * Paints a dark status bar straight through a QPainter: the background fill, then the panel texts,
 * then the size grip drawn through a TGdiCanvas.
 */
#include "DarkStatusBar.h"

#include "DarkPalette.h"
#include "GdiCanvas.h"

#include <QFontMetrics>

void PaintDarkSizeGrip(QPainter& painter, int right, int bottom) {
    TGdiCanvas canvas(painter);
    for (int row = 1; row <= 3; row++) {
        for (int col = 1; col <= row; col++) {
            // With right = 100 and bottom = 50, row 1 gives one square at x 82, y 44, and row 3
            // gives three squares at x 94, y 44, 38 and 32, forming a staircase.
            const int x = right - 24 + 6 * row, y = bottom - 6 * col;
            canvas.FillRect({x, y, x + 4, y + 4}, DarkSysColor(SysColorIndex::GrayText));
        }
    }
}

void PaintDarkStatusBar(QPainter& painter, const QRect& client, const QRect& paint,
                        const std::vector<TStatusPanel>& panels) {
    painter.fillRect(paint, DarkSysColor(SysColorIndex::BtnFace));
    painter.save();
    painter.setPen(QColor(255, 255, 255));
    const QFontMetrics metrics(painter.font());
    int x = 1;
    for (const TStatusPanel& panel : panels) {
        const QRect box(x + 4, 0, panel.Width, client.height());
        const QString text = metrics.elidedText(panel.Text, Qt::ElideRight, box.width());
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
        x += panel.Width;
    }
    painter.restore();
    // QRect's right and bottom are inclusive, so adding one gives the edge just past them, which
    // the grip's arithmetic counts back from.
    PaintDarkSizeGrip(painter, client.right() + 1, paint.bottom() + 1);
}
