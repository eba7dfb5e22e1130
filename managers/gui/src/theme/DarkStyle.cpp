/*
 * Implements the dark style as a QProxyStyle over a newly created Fusion style: it takes over
 * selected drawing calls and passes the rest to Fusion. Most custom painting goes through a
 * short-lived TGdiCanvas, whose lifetime brackets the painter state it changes, with shades
 * derived from BTNFACE. Where Fusion still draws part of an element, the code gives it a copy of
 * the style option with some fields cleared or changed, then paints its own parts before or after
 * that call. polish and unpolish share a widget property that keeps a scroll area's frame shape
 * between the two calls.
 */
#include "DarkStyle.h"

#include "ColorBrightness.h"
#include "DarkGlyphs.h"
#include "DarkPalette.h"
#include "DarkStatusBar.h"
#include "GdiCanvas.h"
#include "ToolBarExtensionIcon.h"

#include <QAbstractScrollArea>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyleFactory>
#include <QStyleOption>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

using namespace SysColorIndex;

// BTNFACE is the base colour from which the tab, header, tool-button and spin-box shades below are
// derived through the brightness helpers.
QColor Sys(int index) { return DarkSysColor(index); }
QColor Base() { return Sys(BtnFace); }
QColor Grey(int level) { return QColor(level, level, level); }

// Dynamic property set by polish; its presence marks a widget whose frame was already removed and
// holds the shape to put back.
constexpr const char* kSavedFrameShape = "darkStyleSavedFrameShape";

// Disabled wins over pressed, and pressed over hover: an enabled, sunken item under the mouse
// gives kButtonPressed.
int Condition(QStyle::State state) {
    if (!(state & QStyle::State_Enabled)) return kButtonDisabled;
    if (state & QStyle::State_Sunken) return kButtonPressed;
    if (state & QStyle::State_MouseOver) return kButtonHot;
    return kButtonNormal;
}

// The glyph of a state, centred in the rectangle and greyed when disabled.
void DrawGlyph(QPainter* painter, const QRect& rect, std::optional<EGlyph> glyph, int state) {
    if (!glyph) return;
    QImage image = GlyphImage(*glyph, GlyphSize(rect.width(), rect.height()));
    if (GlyphGreyed(state)) image = GreyedGlyph(image);
    // Integer halves centre the image; a 20-pixel rect and a 16-pixel image place it 2 pixels in
    // from the left.
    painter->drawImage(
        QPoint(rect.left() + rect.width() / 2 - image.width() / 2, rect.top() + rect.height() / 2 - image.height() / 2),
        image);
}

void DrawCheckBox(QPainter* painter, const QStyleOption* option) {
    // State_NoChange is the partly-checked state of a tri-state box.
    const bool mixed = option->state & QStyle::State_NoChange;
    const int state = CheckBoxState(option->state & QStyle::State_On, mixed, Condition(option->state));
    DrawGlyph(painter, option->rect, CheckBoxGlyph(state), state);
    if (!mixed) return;
    // The mixed mark over the empty box: a bar across its middle.
    const QRect r = option->rect;
    // The bar is half the box wide and a seventh of it high, at least 4 by 2; a 16-pixel box gives
    // an 8 by 2 bar at offset 4, 7.
    const int width = std::max(4, r.width() / 2), height = std::max(2, r.height() / 7);
    painter->fillRect(QRect(r.left() + (r.width() - width) / 2, r.top() + (r.height() - height) / 2, width, height),
                      GlyphGreyed(state) ? Sys(GrayText) : Sys(BtnText));
}

// The check mark of ticked menu items and the arrow of submenus, drawn as paths.
void DrawMenuCheck(QPainter* painter, const QRect& rect) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // The tick sits in the middle half of the box; a 20-pixel box leaves a 10-pixel square
    // starting 5 pixels in.
    const QRectF r =
        QRectF(rect).adjusted(rect.width() * 0.25, rect.height() * 0.25, -rect.width() * 0.25, -rect.height() * 0.25);
    QPainterPath tick;
    tick.moveTo(r.left(), r.top() + r.height() * 0.55);
    tick.lineTo(r.left() + r.width() * 0.35, r.bottom());
    tick.lineTo(r.right(), r.top());
    painter->setPen(QPen(Grey(212), 1.5));
    painter->drawPath(tick);
    // Restoring drops the antialiasing and pen so they do not reach the caller's later drawing.
    painter->restore();
}

void DrawSubmenuArrow(QPainter* painter, const QRect& rect) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath arrow;
    arrow.moveTo(rect.left() + 0.5, rect.top() + 0.5);
    arrow.lineTo(rect.left() + rect.width() / 2.0, rect.top() + rect.height() / 2.0);
    arrow.lineTo(rect.left() + 0.5, rect.bottom() + 0.5);
    painter->setPen(QPen(Grey(111), 1.5));
    painter->drawPath(arrow);
    painter->restore();
}

void DrawTab(QPainter* painter, const QStyleOptionTab* tab) {
    TGdiCanvas canvas(*painter);
    const TGdiRect r = TGdiRect::Of(tab->rect);
    const bool selected = tab->state & QStyle::State_Selected;
    const bool hot = (tab->state & QStyle::State_MouseOver) && (tab->state & QStyle::State_Enabled);
    // Unselected tabs draw only their right border, which also serves as the next tab's left one,
    // so a left border is drawn only for the first or only tab.
    const bool leftEdge = tab->position == QStyleOptionTab::Beginning || tab->position == QStyleOptionTab::OnlyOneTab;
    TGdiRect fill = r;
    if (selected) {
        // A selected tab's fill is cut short by one row at the bottom before the inset.
        fill.Bottom -= 1;
        fill = fill.Inset(1);
    }
    canvas.FillRect(fill, DarkTabFill(selected, hot));
    const QColor border = DarkTabBorder();
    if (leftEdge) canvas.Line(r.Left, r.Top, r.Left, r.Bottom, border);
    if (!selected) canvas.Line(r.Right - 1, r.Top, r.Right - 1, r.Bottom, border);
    if (selected) {
        // The selected tab draws both of its sides itself, stopping short of the bottom because
        // Line leaves out its end point.
        if (!leftEdge) canvas.Line(r.Left, r.Top, r.Left, r.Bottom - 1, border);
        canvas.Line(r.Right - 1, r.Top, r.Right - 1, r.Bottom - 1, border);
    }
    canvas.Line(r.Left, r.Top, r.Right, r.Top, border);
}

// A header section; the last one, like the area after it, has no separator lines.
void DrawHeaderSection(QPainter* painter, const QRect& rect, bool hot, bool separators) {
    TGdiCanvas canvas(*painter);
    const TGdiRect r = TGdiRect::Of(rect);
    const THeaderGradient gradient = DarkHeaderGradient(hot);
    canvas.VerticalGradient(r, gradient.Top, gradient.Bottom);
    if (separators) {
        canvas.Line(r.Right - 1, r.Top, r.Right - 1, r.Bottom, AdjustBrightness(Base(), 104));
        // Two adjacent columns at the right edge, in different shades, make up the separator.
        canvas.Line(r.Right - 2, r.Top, r.Right - 2, r.Bottom, AdjustBrightness(Base(), 158));
    }
    canvas.Line(r.Left, r.Top, r.Right, r.Top, AdjustBrightness(Base(), 164));
    // With an exclusive bottom, Bottom - 1 is the section's last row.
    canvas.Line(r.Left, r.Bottom - 1, r.Right, r.Bottom - 1, DivideBrightness(Base(), 140));
}

void DrawToolButtonPanel(QPainter* painter, const QStyleOption* option) {
    const QStyle::State s = option->state;
    const int state = ToolButtonState(s & QStyle::State_Enabled, s & QStyle::State_MouseOver, s & QStyle::State_Sunken,
                                      s & QStyle::State_On);
    TGdiCanvas canvas(*painter);
    const TGdiRect r = TGdiRect::Of(option->rect);
    // The codes come from ToolButtonState; hot (2) and pressed (3) get their own fill, and every
    // other state starts from BTNFACE.
    QColor brush = state == 2 ? AdjustBrightness(Base(), 116) : state == 3 ? DivideBrightness(Base(), 116) : Base();
    canvas.FillRect(r, brush);
    // Normal (1) keeps only the flat fill; disabled (4) returns below before any frame, and
    // checked (5) swaps the brush so both frames are filled with its own shade.
    if (state == 1) return;
    if (state == 5) {
        brush = AdjustBrightness(Base(), 146);
        canvas.FillRect(r.Inset(2), brush);
    }
    if (state == 4) return;
    // Two nested rounded frames, outer and inner in different shades, both filled with the state's
    // brush.
    canvas.RoundRect(r, 6, DivideBrightness(Base(), 140), brush);
    canvas.RoundRect(r.Inset(1), 6, AdjustBrightness(Base(), 140), brush);
}

// One half of the up-down buttons: two frames and the arrow, pointing up or down.
void DrawSpinHalf(TGdiCanvas& canvas, const TGdiRect& half, bool up, bool enabled) {
    canvas.RoundRect(half, 4, Grey(38), Base());
    const TGdiRect inner = half.Inset(1);
    canvas.RoundRect(inner, 4, Grey(92), Base());
    const int width = inner.Right - inner.Left, height = inner.Bottom - inner.Top;
    // The arrow is sized from half the inner button's width and height, then centred in it.
    const TArrowGeometry arrow = SpinArrowGeometry(width / 2, height / 2);
    const int left = inner.Left + (width - arrow.Base) / 2, top = inner.Top + (height - arrow.Depth) / 2;
    const QColor color = enabled ? Sys(BtnText) : Sys(GrayText);
    // Each row is one pixel shorter at both ends and Line leaves out its end point, so Base 5 and
    // Depth 3 give rows of 5, 3 and 1 pixels, widest at the bottom for the up arrow.
    for (int k = 0; k < arrow.Depth && arrow.Base - 2 * k > 0; k++) {
        const int y = up ? top + arrow.Depth - 1 - k : top + k;
        canvas.Line(left + k, y, left + arrow.Base - k, y, color);
    }
}

} // namespace

QColor DarkTabFill(bool selected, bool hot) { return AdjustBrightness(Base(), selected ? 176 : hot ? 200 : 117); }

QColor DarkTabBorder() { return AdjustBrightness(Base(), 160); }

THeaderGradient DarkHeaderGradient(bool hot) {
    return hot ? THeaderGradient{AdjustBrightness(Base(), 174), AdjustBrightness(Base(), 166)}
               : THeaderGradient{AdjustBrightness(Base(), 124), AdjustBrightness(Base(), 116)};
}

// Aims for a depth of about half the half-base, capped by the half-depth, with an odd base of 2 *
// depth - 1, then raises them to at least 3 and 5. For example halfBase 8 and halfDepth 6 give
// 4.5, rounded to 4 under the default rounding mode, so depth 4 and base 7; halfBase 3 gives depth
// 2 and base 3, raised to 3 and 5.
TArrowGeometry SpinArrowGeometry(int halfBase, int halfDepth) {
    const double ideal = (halfBase + 1) * 0.5;
    int depth = ideal <= halfDepth ? int(std::nearbyint(ideal)) : halfDepth; // halves to even
    int base = 2 * depth - 1;
    depth = std::max(depth, 3);
    base = std::max(base, 5);
    return {depth, base};
}

int ToolButtonState(bool enabled, bool hot, bool pressed, bool checked) {
    // Disabled outranks pressed, pressed outranks checked, and hover only chooses between the
    // paired codes.
    if (!enabled) return 4;
    if (pressed) return 3;
    if (checked) return hot ? 6 : 5;
    return hot ? 2 : 1;
}

// QProxyStyle takes ownership of the Fusion style passed to it.
TDarkStyle::TDarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("DarkFusion"));
}

QPalette TDarkStyle::standardPalette() const { return DarkApplicationPalette(); }

QIcon TDarkStyle::standardIcon(StandardPixmap pixmap, const QStyleOption* option, const QWidget* widget) const {
    // An empty result from ToolBarExtensionIcon falls back to the proxied style's icon.
    if (auto icon = ToolBarExtensionIcon(pixmap, option, widget, Sys(BtnText))) return *icon;
    return QProxyStyle::standardIcon(pixmap, option, widget);
}

void TDarkStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
    // Scroll boxes keep their frame: the outer line in BTNSHADOW, the rest of the ring in BTNHIGHLIGHT.
    if (element == PE_Frame && qobject_cast<const QScrollArea*>(widget)) {
        TGdiCanvas canvas(*painter);
        const TGdiRect r = TGdiRect::Of(option->rect);
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        // A line width of 3, for example, draws inner rings at insets 1 and 2; a missing frame
        // option or a width below 1 counts as 1, leaving the outer line alone.
        const int width = frame ? std::max(1, frame->lineWidth) : 1;
        for (int ring = 1; ring < width; ring++) canvas.Rectangle(r.Inset(ring), Sys(BtnHighlight), std::nullopt);
        canvas.Rectangle(r, Sys(BtnShadow), std::nullopt);
        return;
    }
    switch (element) {
    case PE_IndicatorCheckBox: DrawCheckBox(painter, option); return;
    case PE_IndicatorRadioButton: {
        // The radio glyph picks its state through Condition, in the same order as check boxes.
        const int state = RadioButtonState(option->state & State_On, Condition(option->state));
        DrawGlyph(painter, option->rect, RadioButtonGlyph(state), state);
        return;
    }
    case PE_FrameGroupBox: {
        TGdiCanvas canvas(*painter);
        // A corner of 10 becomes a 5-pixel radius in RoundRect; the box is outlined only.
        canvas.RoundRect(TGdiRect::Of(option->rect), 10, Sys(BtnHighlight), std::nullopt);
        return;
    }
    case PE_FrameTabWidget: {
        TGdiCanvas canvas(*painter);
        canvas.Rectangle(TGdiRect::Of(option->rect), DarkTabBorder(), Base());
        return;
    }
    case PE_PanelMenu:
    case PE_PanelMenuBar: painter->fillRect(option->rect, DarkMenuColor()); return;
    case PE_PanelButtonTool: DrawToolButtonPanel(painter, option); return;
    case PE_PanelToolBar:
    case PE_PanelStatusBar: painter->fillRect(option->rect, Base()); return;
    case PE_FrameStatusBarItem: return;
    case PE_IndicatorBranch: {
        // Only items with children get a sign; the 9 by 9 box around the centre holds a minus, and
        // a collapsed item adds the vertical stroke that makes it a plus.
        if (!(option->state & State_Children)) return;
        TGdiCanvas canvas(*painter);
        const QPoint c = option->rect.center();
        const TGdiRect box{c.x() - 4, c.y() - 4, c.x() + 5, c.y() + 5};
        canvas.Rectangle(box, Sys(GrayText), Sys(Window));
        canvas.Line(box.Left + 2, c.y(), box.Right - 2, c.y(), Sys(GrayText));
        if (!(option->state & State_Open)) canvas.Line(c.x(), box.Top + 2, c.x(), box.Bottom - 2, Sys(GrayText));
        return;
    }
    default: QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void TDarkStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    switch (element) {
    case CE_TabBarTabShape:
        if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option)) {
            // Only tabs along the top are drawn here; other shapes break out to Fusion.
            if (tab->shape == QTabBar::RoundedNorth || tab->shape == QTabBar::TriangularNorth) {
                DrawTab(painter, tab);
                return;
            }
        }
        break;
    case CE_ProgressBarGroove: {
        TGdiCanvas canvas(*painter);
        canvas.Rectangle(TGdiRect::Of(option->rect), Sys(BtnShadow), Base());
        return;
    }
    case CE_HeaderSection:
        if (const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option)) {
            // A section at the end position, or standing alone, counts as the last one.
            const bool last =
                header->position == QStyleOptionHeader::End || header->position == QStyleOptionHeader::OnlyOneSection;
            DrawHeaderSection(painter, option->rect, option->state & State_MouseOver, !last);
            return;
        }
        break;
    case CE_HeaderEmptyArea: DrawHeaderSection(painter, option->rect, false, false); return;
    case CE_MenuEmptyArea:
    case CE_MenuBarEmptyArea: painter->fillRect(option->rect, DarkMenuColor()); return;
    case CE_MenuBarItem:
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            // Fusion fills the item with Window and, while it is open, the highlight; an item under the mouse
            // is shown the same way.
            QStyleOptionMenuItem copy(*item);
            copy.palette.setColor(QPalette::Window, DarkMenuColor());
            copy.palette.setColor(QPalette::Highlight, Sys(MenuHilight));
            // Adding State_Sunken to a selected, enabled item makes Fusion fill it as if open; the
            // copy leaves the caller's option untouched.
            if ((copy.state & State_Selected) && (copy.state & State_Enabled)) copy.state |= State_Sunken;
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
        break;
    case CE_MenuItem:
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            TGdiCanvas canvas(*painter);
            const TGdiRect r = TGdiRect::Of(item->rect);
            if (item->menuItemType == QStyleOptionMenuItem::Separator) {
                canvas.FillRect(r, DarkMenuColor());
                // A separator is a single line across the item's middle row.
                const int middle = (r.Top + r.Bottom) / 2;
                canvas.Line(r.Left, middle, r.Right, middle, Grey(112));
                return;
            }
            const bool hot = (item->state & State_Selected) && (item->state & State_Enabled);
            canvas.FillRect(r, hot ? Sys(MenuHilight) : DarkMenuColor());
            QStyleOptionMenuItem copy(*item);
            // Fusion gets a copy with the selection, check type and submenu type cleared, so it
            // adds no highlight, check or arrow of its own over the fill painted here; this code
            // paints the check and the arrow after it.
            copy.state &= ~State_Selected;
            const bool checked = copy.checkType != QStyleOptionMenuItem::NotCheckable && copy.checked;
            copy.checkType = QStyleOptionMenuItem::NotCheckable;
            const bool submenu = copy.menuItemType == QStyleOptionMenuItem::SubMenu;
            if (submenu) copy.menuItemType = QStyleOptionMenuItem::Normal;
            QProxyStyle::drawControl(element, &copy, painter, widget);
            const int height = item->rect.height();
            if (checked && item->icon.isNull()) {
                // The check box side is the item height minus 4, kept between 8 and 20: height 24
                // gives 20, height 10 gives 8.
                const int side = std::clamp(height - 4, 8, 20);
                const QRect box(item->rect.left() + 3, item->rect.top() + (height - side) / 2, side, side);
                canvas.RoundRect(TGdiRect::Of(box).Inset(1), 6, DarkMenuColor(), Grey(81));
                DrawMenuCheck(painter, box);
            }
            if (submenu) {
                // The arrow takes a third of the item height, at least 6, in a rect half as wide;
                // height 24 gives an 8 by 4 rect ending 8 pixels from the right edge.
                const int side = std::max(6, height / 3);
                DrawSubmenuArrow(painter, QRect(item->rect.right() - 8 - side / 2,
                                                item->rect.top() + (height - side) / 2, side / 2, side));
            }
            return;
        }
        break;
    case CE_ToolBar: painter->fillRect(option->rect, Base()); return;
    // The grip is painted to the option's inclusive right and bottom plus one, the edge
    // PaintDarkSizeGrip counts back from.
    case CE_SizeGrip: PaintDarkSizeGrip(*painter, option->rect.right() + 1, option->rect.bottom() + 1); return;
    default: break;
    }
    // Elements that break out of the switch, including options that failed to cast, are left to
    // Fusion.
    QProxyStyle::drawControl(element, option, painter, widget);
}

void TDarkStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                    const QWidget* widget) const {
    if (control == CC_SpinBox) {
        if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option)) {
            // With no buttons Fusion draws the whole box; otherwise Fusion draws the frame from a
            // copy without buttons, and the button area is painted over it here.
            if (spin->buttonSymbols == QAbstractSpinBox::NoButtons) {
                QProxyStyle::drawComplexControl(control, option, painter, widget);
                return;
            }
            QStyleOptionSpinBox frame(*spin);
            frame.buttonSymbols = QAbstractSpinBox::NoButtons;
            QProxyStyle::drawComplexControl(control, &frame, painter, widget);
            // The button area comes from the original option, which still has its buttons.
            const QRect buttons = subControlRect(control, option, SC_SpinBoxUp, widget) |
                                  subControlRect(control, option, SC_SpinBoxDown, widget);
            TGdiCanvas canvas(*painter);
            const TGdiRect all = TGdiRect::Of(buttons);
            canvas.FillRect(all, Base());
            const int size = all.Bottom - all.Top;
            const bool enabled = spin->state & State_Enabled;
            // The up half takes the larger share of an odd height: size 21 gives it rows 0 to 10,
            // and the down half rows 10 to 20.
            DrawSpinHalf(canvas, {all.Left, all.Top, all.Right, all.Top + size - size / 2}, true, enabled);
            DrawSpinHalf(canvas, {all.Left, all.Top + size / 2, all.Right, all.Bottom}, false, enabled);
            return;
        }
    }
    if (control == CC_Slider) {
        if (const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            QStyleOptionSlider rest(*slider);
            // The groove is drawn here as a rounded rect and cleared from the copy, so Fusion
            // draws only the remaining sub-controls.
            if (slider->subControls & SC_SliderGroove) {
                TGdiCanvas canvas(*painter);
                canvas.RoundRect(TGdiRect::Of(subControlRect(control, option, SC_SliderGroove, widget)), 6,
                                 Sys(BtnShadow), Base());
                rest.subControls &= ~SC_SliderGroove;
            }
            QProxyStyle::drawComplexControl(control, &rest, painter, widget);
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QSize TDarkStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
    // At least 18 by 18, the span of the grip's staircase from 18 pixels in up to the corner.
    if (type == CT_SizeGrip) return size.expandedTo(QSize(18, 18));
    return QProxyStyle::sizeFromContents(type, option, size, widget);
}

int TDarkStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight: return 16; // the smallest glyph
    default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

// Lists, trees and memos lose their frame, as the theme's controls lose their client edge (scroll boxes keep
// theirs); the frame comes back when the style is taken off.
void TDarkStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    auto* area = qobject_cast<QAbstractScrollArea*>(widget);
    if (area && !qobject_cast<QScrollArea*>(widget)) {
        // The saved-shape check keeps a repeated polish from overwriting the saved shape with
        // NoFrame.
        if (!area->property(kSavedFrameShape).isValid()) {
            area->setProperty(kSavedFrameShape, int(area->frameShape()));
            area->setFrameShape(QFrame::NoFrame);
        }
    }
}

void TDarkStyle::unpolish(QWidget* widget) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        const QVariant saved = area->property(kSavedFrameShape);
        if (saved.isValid()) {
            area->setFrameShape(QFrame::Shape(saved.toInt()));
            // Clearing the property lets a later polish save the shape again.
            area->setProperty(kSavedFrameShape, QVariant());
        }
    }
    QProxyStyle::unpolish(widget);
}
