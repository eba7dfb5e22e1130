#pragma once
// The dark style: Fusion, with the elements the dark theme paints itself in the dark palette's colours:
// check boxes and radio buttons with their glyphs, group boxes, tabs and their pane, progress frames,
// header sections, menus and menu bars, tool buttons, spin-box arrows, slider grooves, tree branch signs,
// the status bar and its size grip, and the tool bars' extension chevron, drawn in code as the light style
// draws it. Everything else is Fusion's, over the dark palette.
#include <QColor>
#include <QProxyStyle>

// The fill of a tab: selected, hot (under the mouse) or neither.
QColor DarkTabFill(bool selected, bool hot);
QColor DarkTabBorder();

// The two ends of a header section's gradient.
struct THeaderGradient {
    QColor Top, Bottom;
};
THeaderGradient DarkHeaderGradient(bool hot);

// A spin-box arrow's depth and base for a button half whose extent is 2 * halfBase along the base and
// 2 * halfDepth in the arrow's direction.
struct TArrowGeometry {
    int Depth = 0, Base = 0;
    bool operator==(const TArrowGeometry&) const = default;
};
TArrowGeometry SpinArrowGeometry(int halfBase, int halfDepth);

// The theme state of a tool button: 1 normal, 2 hot, 3 pressed, 4 disabled, 5 checked, 6 hot and checked.
int ToolButtonState(bool enabled, bool hot, bool pressed, bool checked);

class TDarkStyle : public QProxyStyle {
    Q_OBJECT
public:
    TDarkStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QPalette standardPalette() const override;
    QIcon standardIcon(StandardPixmap pixmap, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;

    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;
};
