#pragma once
// Lighter and darker shades of a colour on the hue-saturation-value model: the value is scaled and the colour
// converted back, each channel rounded to the nearest integer and capped at 255. Qt's lighter() and darker()
// are not the same function (they desaturate once the value would pass its top, and round on 16-bit channels).
#include <QColor>

// Percent 0 or less: the colour; below 100: DivideBrightness(color, 10000 / percent); else the value times
// percent / 100.
QColor AdjustBrightness(const QColor& color, int percent);
// Percent 0 or less: the colour; below 100: AdjustBrightness(color, 10000 / percent); else the value times
// 100 / percent.
QColor DivideBrightness(const QColor& color, int percent);
