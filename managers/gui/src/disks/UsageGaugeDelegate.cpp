/*
 * Builds a gauge image for each usage cell. paint picks the theme's fill colours with the
 * palette's base and text, and PrepareGauge sizes the gauge in device pixels and draws it.
 * drawImage then maps the image back into the cell.
 */
#include "UsageGaugeDelegate.h"

#include "DiskListModel.h"
#include "Gauge.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

TUsageGaugeColours UsageGaugeColours(bool darkTheme, const QColor& windowColour, const QColor& windowTextColour) {
    TUsageGaugeColours colours;
    if (darkTheme) {
        colours.Color1 = QColor(0x5A, 0xA5, 0x1D);
        colours.Color2 = QColor(0xCC, 0xA3, 0x00);
        colours.Color3 = QColor(0xCC, 0x3A, 0x00);
    } else {
        colours.Color1 = QColor(0x71, 0xCE, 0x24);
        colours.Color2 = QColor(0xFF, 0xCC, 0x00);
        colours.Color3 = QColor(0xFF, 0x48, 0x00);
    }
    colours.Back = windowColour;
    colours.Text = windowTextColour;
    return colours;
}

TUsageGaugeDelegate::TUsageGaugeDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void TUsageGaugeDelegate::PrepareGauge(TGaugeGraph& gauge, const TUsageGaugeColours& colours, int percent, int width,
                                       int height, double scale) {
    gauge.Color1 = colours.Color1;
    gauge.Color2 = colours.Color2;
    gauge.Color3 = colours.Color3;
    gauge.BackColor = colours.Back;
    gauge.TextColor = colours.Text;
    gauge.Suffix = QStringLiteral("%");
    gauge.BorderColor1 = colours.Back;
    gauge.BorderColor2 = colours.Back;
    // The gauge is sized in device pixels: a 100 by 20 cell at scale 1.5 gives 150 by 30.
    gauge.SetSize(int(std::lround(width * scale)), int(std::lround(height * scale)));
    // Out-of-range model values are clamped: 120 shows as 100, and -5 as 0.
    gauge.Position = uint64_t(std::clamp(percent, 0, 100));
    gauge.Draw();
}

void TUsageGaugeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem plain(option);
    // Only this copy loses the focus state; option still supplies the rect and palette below.
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);
    if (index.column() != dcUsage) return;
    const QVariant percent = index.data(kUsagePercentRole);
    if (!percent.isValid()) return;
    const QRect cell = option.rect.adjusted(1, 1, -1, -1);
    // Cells narrower or lower than 3 pixels leave nothing after the one-pixel inset, so they get
    // no gauge.
    if (cell.width() <= 0 || cell.height() <= 0) return;
    const TUsageGaugeColours colours =
        UsageGaugeColours(FDarkTheme, option.palette.color(QPalette::Base), option.palette.color(QPalette::Text));
    TGaugeGraph gauge;
    PrepareGauge(gauge, colours, percent.toInt(), cell.width(), cell.height(), painter->device()->devicePixelRatioF());
    painter->drawImage(cell, gauge.Image());
}
