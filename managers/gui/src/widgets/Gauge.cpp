/*
 * TGaugeGraph keeps its picture in FImage, which SetSize allocates and Draw repaints completely.
 * Draw paints the bar over the whole image, then the frame over its edge pixels, then the text on
 * top, so this order decides what shows. The bar is the texture, Color1 or a gradient across the
 * whole image; the unfilled end is then overwritten with BackColor or transparency. Filled lengths
 * and percentages are rounded half to even in exact 128-bit arithmetic, while gradient channels
 * are interpolated per line with halves going away from zero. Every fill uses source composition,
 * so painted pixels replace the old ones, alpha included.
 */
#include "Gauge.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

#include <cstdlib>

namespace {

// Without a QApplication (no instance, or only a QCoreApplication) there is no GUI palette, so a
// fixed light grey is used.
QColor ButtonFace() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr
               ? QApplication::palette().color(QPalette::Active, QPalette::Button)
               : QColor(240, 240, 240);
}

// numerator / denominator (denominator > 0) rounded to the nearest integer, halves to the even one.
int64_t RoundHalfEven(__int128 numerator, __int128 denominator) {
    // Rounding the magnitude and then restoring the sign sends halves to the even neighbour on
    // both sides of zero. Example: 5 / 2 gives quotient 2 with twiceRest 2, equal to the
    // denominator; 2 is even, so the result is 2. 7 / 2 gives 3, which is odd, so the result is 4.
    const bool negative = numerator < 0;
    if (negative) numerator = -numerator;
    __int128 quotient = numerator / denominator;
    const __int128 twiceRest = (numerator % denominator) * 2;
    if (twiceRest > denominator || (twiceRest == denominator && (quotient & 1) != 0)) quotient++;
    return static_cast<int64_t>(negative ? -quotient : quotient);
}

// start + (k - 1) x (end - start) / (n - 1), halves away from zero; the start colour for a single line.
int Channel(int start, int end, int k, int n) {
    // A single line has no interpolation step, and n - 1 would be zero.
    if (n <= 1) return start;
    const int numerator = (k - 1) * (end - start);
    const int denominator = n - 1;
    // Rounds |numerator| / denominator half up. Example: start 0, end 255, k 2, n 5 gives
    // numerator 255, denominator 4, so whole = (510 + 4) / 8 = 64.
    const int whole = (2 * std::abs(numerator) + denominator) / (2 * denominator);
    return start + (numerator < 0 ? -whole : whole);
}

QColor LineColor(const QColor& start, const QColor& end, int k, int n) {
    return QColor(Channel(start.red(), end.red(), k, n), Channel(start.green(), end.green(), k, n),
                  Channel(start.blue(), end.blue(), k, n));
}

bool Horizontal(TGaugeOrientation orientation) {
    return orientation == TGaugeOrientation::goLeftToRight || orientation == TGaugeOrientation::goRightToLeft;
}

} // namespace

TGaugeGraph::TGaugeGraph()
    : BackColor(ButtonFace()), BorderColor1(ButtonFace()), BorderColor2(ButtonFace()),
      Font(QCoreApplication::instance() != nullptr ? QApplication::font() : QFont()) {}

void TGaugeGraph::SetSize(int width, int height) {
    // An unchanged size keeps the image and its pixels. A new image is uninitialized, and a
    // negative size becomes an empty, null image that Draw skips.
    if (width == FImage.width() && height == FImage.height()) return;
    FImage = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_ARGB32_Premultiplied);
}

int TGaugeGraph::FilledLength(int length) const {
    // Min == Max would divide by zero, and a Max below Min is measured by the absolute range.
    // Example: length 100, Min 10, Max 110, Position 60 gives 100 x 50 / 100 = 50. The 128-bit
    // product keeps the full 64-bit range exact. A Position above Max gives more than length.
    if (Position <= Min || Min == Max) return 0;
    const uint64_t range = Max > Min ? Max - Min : Min - Max;
    return static_cast<int>(RoundHalfEven(static_cast<__int128>(length) * (Position - Min), range));
}

QString TGaugeGraph::Text() const {
    uint64_t number = Position;
    // The percentage divides Position by Max and ignores Min: 1 of 8 is 12.5, which rounds to 12.
    if (ShowPercent) {
        // An empty range has no percentage: 0, or 100 for any value at all.
        number = Max == 0 ? (Position > 0 ? 100 : 0)
                          : static_cast<uint64_t>(RoundHalfEven(static_cast<__int128>(Position) * 100, Max));
    }
    return Prefix + QString::number(number) + Suffix;
}

void TGaugeGraph::Draw() {
    if (FImage.isNull()) return;
    DrawBar();
    if (Border) DrawFrame();
    if (ShowText) DrawText();
}

void TGaugeGraph::DrawBar() {
    const int width = FImage.width();
    const int height = FImage.height();
    QPainter painter(&FImage);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    if (!Texture.isNull()) {
        FBuffer = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        QPainter tiles(&FBuffer);
        tiles.setCompositionMode(QPainter::CompositionMode_Source);
        // One extra tile in each direction covers any remainder. A 10-pixel width of 4-pixel tiles
        // needs 3 columns, and the last one is cut off at the image's edge.
        const int columns = width / Texture.width() + 1;
        const int rows = height / Texture.height() + 1;
        for (int row = 0; row < rows; row++)
            for (int column = 0; column < columns; column++)
                tiles.drawImage(column * Texture.width(), row * Texture.height(), Texture);
        tiles.end();
        painter.drawImage(0, 0, FBuffer);
    } else if (FillStyle == TGaugeFillStyle::gfSolid) {
        painter.fillRect(0, 0, width, height, Color1);
    } else {
        FBuffer = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
        DrawGradient(FBuffer);
        painter.drawImage(0, 0, FBuffer);
    }

    // The bar lies inside the frame. The frame pixels painted by the fill above are overwritten
    // later by DrawFrame.
    const int b = Border ? 1 : 0;
    const int length = (Horizontal(Orientation) ? width : height) - 2 * b;
    if (length <= 0) return; // no room for a bar inside the frame
    const int unfilled = length - FilledLength(length);
    if (unfilled <= 0) return; // at or above Max: the bar is full
    const int right = width - b;
    const int bottom = height - b;
    QRect rect;
    switch (Orientation) {
    // The unfilled part is at the far end from where the fill starts. Example: width 102 with a
    // frame at 50 of 100 gives length 100, unfilled 50 and right 101, so x 51 to 100 becomes
    // BackColor.
    case TGaugeOrientation::goLeftToRight: rect.setCoords(right - unfilled, b, right - 1, bottom - 1); break;
    case TGaugeOrientation::goRightToLeft: rect.setCoords(b, b, b + unfilled - 1, bottom - 1); break;
    case TGaugeOrientation::goBottomToTop: rect.setCoords(b, b, right - 1, b + unfilled - 1); break;
    case TGaugeOrientation::goTopToBottom: rect.setCoords(b, bottom - unfilled, right - 1, bottom - 1); break;
    }
    painter.fillRect(rect, TransparentBack ? QColor(Qt::transparent) : BackColor);
}

void TGaugeGraph::DrawGradient(QImage& target) const {
    const bool horizontal = Horizontal(Orientation);
    const int length = horizontal ? target.width() : target.height();
    // Reversed directions swap the colours, so Color1 stays at the edge where the fill starts.
    const bool reversed =
        Orientation == TGaugeOrientation::goRightToLeft || Orientation == TGaugeOrientation::goBottomToTop;
    struct TSpan {
        QColor Start, End;
        int Offset, Lines;
    };
    TSpan spans[2];
    int count = 1;
    if (FillStyle == TGaugeFillStyle::gfTwoColors) {
        spans[0] = reversed ? TSpan{Color2, Color1, 0, length} : TSpan{Color1, Color2, 0, length};
    } else {
        // An odd length gives the extra line to the second span: 11 lines split into 5 then 6,
        // with Color2 ending the first span and starting the second.
        const int half = length / 2;
        const QColor& first = reversed ? Color3 : Color1;
        const QColor& last = reversed ? Color1 : Color3;
        spans[0] = {first, Color2, 0, half};
        spans[1] = {Color2, last, half, length - half};
        count = 2;
    }
    QPainter painter(&target);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (int s = 0; s < count; s++) {
        const TSpan& span = spans[s];
        // k runs from 1 to Lines, so each span's first line is exactly Start and its last line
        // exactly End.
        for (int k = 1; k <= span.Lines; k++) {
            const int at = span.Offset + k - 1;
            const QColor color = LineColor(span.Start, span.End, k, span.Lines);
            if (horizontal)
                painter.fillRect(at, 0, 1, target.height(), color);
            else
                painter.fillRect(0, at, target.width(), 1, color);
        }
    }
}

void TGaugeGraph::DrawFrame() {
    // As the system draws the two pen strokes, end points left out: the top row and the left column in the
    // first colour, the bottom row from x = 1 and the right column below the top row in the second.
    const int width = FImage.width();
    const int height = FImage.height();
    QPainter painter(&FImage);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(0, 0, width, 1, BorderColor1);
    painter.fillRect(0, 0, 1, height, BorderColor1);
    // An image one pixel wide or high shows only the first colour.
    if (width > 1 && height > 1) {
        painter.fillRect(1, height - 1, width - 2, 1, BorderColor2);
        painter.fillRect(width - 1, 1, 1, height - 1, BorderColor2);
    }
}

void TGaugeGraph::DrawText() {
    const QString text = Text();
    const QFontMetrics metrics(Font);
    // Integer halving can put the text one pixel left of or above the exact centre. The baseline
    // sits one ascent below the top.
    const int left = FImage.width() / 2 - metrics.horizontalAdvance(text) / 2;
    const int top = FImage.height() / 2 - metrics.height() / 2;
    QPainter painter(&FImage);
    painter.setFont(Font);
    painter.setPen(TextColor);
    painter.drawText(left, top + metrics.ascent(), text);
}
