/*
 * Draws check-box and radio-button glyphs with antialiasing into square transparent ARGB images,
 * and greys them by luminance. It also maps theme state numbers to glyphs. CheckBoxState and
 * RadioButtonState build a state as a group base plus a condition of 0 to 3. CheckBoxGlyph,
 * RadioButtonGlyph and GlyphGreyed decode that number again, so both sides depend on the same
 * numbering.
 */
#include "DarkGlyphs.h"

#include "DarkPalette.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

constexpr int kSizes[] = {16, 20, 24, 28, 32};

// The box of a glyph: 13 pixels of 16, in proportion for the other sizes, centred.
QRectF BoxOf(int size) {
    // For 16 the side is 13 and the box starts at floor(1.5) = 1. The rectangle is (1.5, 1.5, 12,
    // 12), with its edges on pixel centres so one-pixel outlines stay sharp. For 20 the side is 16
    // and the box starts at 2.
    const double side = std::round(size * 13.0 / 16.0);
    const double at = std::floor((size - side) / 2);
    return QRectF(at + 0.5, at + 0.5, side - 1, side - 1);
}

const QColor kOutline(200, 200, 200);
const QColor kEmptyFill(32, 32, 32);

} // namespace

int GlyphSize(int width, int height) {
    int chosen = 16;
    for (int size : kSizes) {
        // The sizes ascend, so the last one that fits both sides wins: a 25 by 30 area gets 24.
        if (size <= width && size <= height) chosen = size;
    }
    return chosen;
}

QImage GlyphImage(EGlyph glyph, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box = BoxOf(size);
    const QColor accent = DarkSysColor(SysColorIndex::Highlight);
    // The pen is 1 pixel up to size 20 and grows with size above that: 1.5 at 24, 2 at 32.
    const double pen = std::max(1.0, size / 16.0);
    switch (glyph) {
    case EGlyph::CheckOff:
        painter.setPen(QPen(kOutline, pen));
        painter.setBrush(kEmptyFill);
        painter.drawRoundedRect(box, size / 8.0, size / 8.0);
        break;
    case EGlyph::CheckOn: {
        painter.setPen(QPen(accent, pen));
        painter.setBrush(accent);
        painter.drawRoundedRect(box, size / 8.0, size / 8.0);
        QPainterPath tick;
        // The tick's three points are fractions of the box, so the mark scales with the glyph.
        tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
        tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
        painter.setPen(QPen(Qt::white, pen * 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
        break;
    }
    case EGlyph::RadioOff:
        painter.setPen(QPen(kOutline, pen));
        painter.setBrush(kEmptyFill);
        painter.drawEllipse(box);
        break;
    case EGlyph::RadioOn: {
        painter.setPen(QPen(accent, pen));
        painter.setBrush(accent);
        painter.drawEllipse(box);
        // The white dot's diameter is 40 percent of the box width.
        const double dot = box.width() * 0.4;
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawEllipse(box.center(), dot / 2, dot / 2);
        break;
    }
    }
    return image;
}

QImage GreyedGlyph(const QImage& image) {
    QImage grey = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < grey.height(); y++) {
        auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
        for (int x = 0; x < grey.width(); x++) {
            const QRgb p = line[x];
            // The weights sum to 1, so white stays 255 and black stays 0.
            const int g = int(std::lround(0.2125 * qRed(p) + 0.7154 * qGreen(p) + 0.0721 * qBlue(p)));
            line[x] = qRgba(g, g, g, qAlpha(p));
        }
    }
    return grey;
}

// Checked and hot gives 5 + 1 = 6; mixed and disabled gives 9 + 3 = 12.
int CheckBoxState(bool checked, bool mixed, int condition) { return (mixed ? 9 : checked ? 5 : 1) + condition; }

int RadioButtonState(bool selected, int condition) { return (selected ? 5 : 1) + condition; }

std::optional<EGlyph> CheckBoxGlyph(int state) {
    switch (state) {
    // State 3, unchecked and pressed, shows the checked glyph; state 7, checked and pressed, falls
    // to the empty one below.
    case 3:
    case 5:
    case 6:
    case 8: return EGlyph::CheckOn;
    case 1:
    case 2:
    case 4:
    case 7:
    case 9:
    case 10:
    case 11:
    case 12: return EGlyph::CheckOff;
    default: return std::nullopt;
    }
}

std::optional<EGlyph> RadioButtonGlyph(int state) {
    if (state >= 5 && state <= 8) return EGlyph::RadioOn;
    if (state >= 1 && state <= 4) return EGlyph::RadioOff;
    return std::nullopt;
}

// The disabled condition adds 3 to each group base, giving 4, 8 and 12; a radio button's states
// stop at 8.
bool GlyphGreyed(int state) { return state == 4 || state == 8 || state == 12; }
