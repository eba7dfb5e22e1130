#pragma once
// Paints the disk list's usage column: after the cell's own painting, a gauge of the used part of the disk
// (the model's kUsagePercentRole) stretched into the cell less one pixel on every side. Cells without a
// value get no gauge. Every cell is painted without the focus rectangle.
#include <QColor>
#include <QStyledItemDelegate>

class TGaugeGraph;

// The gauge's colours: the three fill colours of the light or the dark theme, and the cell's background and
// text colours.
struct TUsageGaugeColours {
    QColor Color1, Color2, Color3;
    QColor Back, Text;
};
TUsageGaugeColours UsageGaugeColours(bool darkTheme, const QColor& windowColour, const QColor& windowTextColour);

class TUsageGaugeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TUsageGaugeDelegate(QObject* parent = nullptr);

    // The dark theme's fill colours; the window and text colours come from the view's palette (the dark
    // theme sets its own).
    void SetDarkTheme(bool dark) { FDarkTheme = dark; }
    bool DarkTheme() const { return FDarkTheme; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The gauge for a cell of `width` by `height` device-independent pixels at the scale: set up, sized and
    // drawn.
    static void PrepareGauge(TGaugeGraph& gauge, const TUsageGaugeColours& colours, int percent, int width, int height,
                             double scale);

private:
    bool FDarkTheme = false;
};
