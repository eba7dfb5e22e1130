#pragma once
// The dark painting of a status bar of panels: the panels' texts side by side on BTNFACE in white, and the
// size grip of six squares in the bottom-right corner.
#include <QPainter>
#include <QRect>
#include <QString>

#include <vector>

struct TStatusPanel {
    QString Text;
    int Width = 0;
};

// Each panel's text from x = 5 on (then past each panel's width), left-aligned, vertically centred, on one
// line, cut with an ellipsis when it does not fit, ampersands as they are; then the grip at the client's right
// edge and the painted rectangle's bottom.
void PaintDarkStatusBar(QPainter& painter, const QRect& client, const QRect& paint,
                        const std::vector<TStatusPanel>& panels);

// The grip alone: 4 by 4 squares at (right - 24 + 6 row, bottom - 6 col) for row 1 to 3 and col 1 to row.
void PaintDarkSizeGrip(QPainter& painter, int right, int bottom);
