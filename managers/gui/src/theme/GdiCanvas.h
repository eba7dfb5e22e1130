#pragma once
// Drawing with the edge rules of the Windows drawing calls on a QPainter: rectangles exclude their right
// and bottom edges, lines their end point, and every shape is drawn without smoothing.
#include <QColor>
#include <QPainter>
#include <QRect>

#include <optional>

// A rectangle as Windows gives one: right and bottom lie just outside it.
struct TGdiRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    static TGdiRect Of(const QRect& r) { return {r.left(), r.top(), r.right() + 1, r.bottom() + 1}; }
    TGdiRect Inset(int by) const { return {Left + by, Top + by, Right - by, Bottom - by}; }
    bool Empty() const { return Right <= Left || Bottom <= Top; }
    QRect ToQRect() const { return QRect(Left, Top, Right - Left, Bottom - Top); }
};

class TGdiCanvas {
public:
    explicit TGdiCanvas(QPainter& painter);
    ~TGdiCanvas();
    TGdiCanvas(const TGdiCanvas&) = delete;
    TGdiCanvas& operator=(const TGdiCanvas&) = delete;

    void FillRect(const TGdiRect& r, const QColor& color);
    // The outline in the pen on the rectangle's outermost pixels, the inside in the brush (none: not filled).
    void Rectangle(const TGdiRect& r, const QColor& pen, std::optional<QColor> brush);
    // The same with corners rounded by ellipses of corner by corner pixels.
    void RoundRect(const TGdiRect& r, int corner, const QColor& pen, std::optional<QColor> brush);
    // A horizontal or vertical line from (x1, y1) up to but not including (x2, y2).
    void Line(int x1, int y1, int x2, int y2, const QColor& pen);
    // A vertical gradient over the rectangle: the top row in `top`, the last row in `bottom`.
    void VerticalGradient(const TGdiRect& r, const QColor& top, const QColor& bottom);

private:
    QPainter& FPainter;
};
