/*
 * Makes a colour lighter or darker by converting it to hue, saturation and value, scaling the
 * value and converting back. AdjustBrightness multiplies the value by percent / 100 and
 * DivideBrightness divides it by that. Each hands a percent between 1 and 99 to the other as 10000
 * / percent, which is at least 101, so the handoff happens at most once: AdjustBrightness(c, 50)
 * becomes DivideBrightness(c, 200), a factor of 0.5.
 */
#include "ColorBrightness.h"

#include <algorithm>
#include <cmath>

namespace {

struct Hsv {
    double H, S, V; // H in [0, 1), S and V in [0, 1]; V may pass 1 after scaling
};

Hsv ToHsv(const QColor& color) {
    const double r = color.red() / 255.0, g = color.green() / 255.0, b = color.blue() / 255.0;
    const double max = std::max({r, g, b}), min = std::min({r, g, b}), delta = max - min;
    // Black has max 0, so its saturation is set to 0 rather than dividing by zero.
    Hsv hsv{0, max == 0 ? 0 : delta / max, max};
    if (delta == 0) return hsv;
    double h = 0;
    if (max == r) {
        h = (g - b) / delta;
    } else if (max == g) {
        h = 2 + (b - r) / delta;
    } else {
        h = 4 + (r - g) / delta;
    }
    h /= 6;
    // A red maximum with blue above green gives a negative hue, which is wrapped into [0, 1).
    hsv.H = h < 0 ? h + 1 : h;
    return hsv;
}

// Rounds to the nearest channel and caps it, so a value scaled to 1.2 gives 306 and is stored as
// 255.
int Channel(double value) { return int(std::min<long>(255, std::max<long>(0, std::lround(value * 255)))); }

QColor FromHsv(const Hsv& hsv) {
    const double v = hsv.V, s = hsv.S;
    if (s == 0) return QColor(Channel(v), Channel(v), Channel(v));
    const double h6 = hsv.H * 6;
    const int sector = int(std::floor(h6)) % 6;
    const double f = h6 - std::floor(h6);
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    const double rgb[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    return QColor(Channel(rgb[sector][0]), Channel(rgb[sector][1]), Channel(rgb[sector][2]));
}

QColor ScaleValue(const QColor& color, double factor) {
    Hsv hsv = ToHsv(color);
    hsv.V *= factor;
    return FromHsv(hsv);
}

} // namespace

QColor AdjustBrightness(const QColor& color, int percent) {
    if (percent <= 0) return color;
    if (percent < 100) return DivideBrightness(color, 10000 / percent);
    return ScaleValue(color, percent / 100.0);
}

QColor DivideBrightness(const QColor& color, int percent) {
    if (percent <= 0) return color;
    if (percent < 100) return AdjustBrightness(color, 10000 / percent);
    return ScaleValue(color, 100.0 / percent);
}
