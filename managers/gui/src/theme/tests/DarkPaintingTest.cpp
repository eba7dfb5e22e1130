// The elements the dark style paints itself, drawn into images with hand-made style options and read back
// pixel by pixel against the theme's rules: which glyph a box shows and how it greys, the lines and fills of
// group boxes, tabs, progress frames, headers, menus, tool buttons and spin-box arrows, the size grip's
// squares, the status bar's panel texts, and an empty list.
#include "DarkGlyphs.h"
#include "DarkPalette.h"
#include "DarkStatusBar.h"
#include "DarkStyle.h"

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QScrollArea>
#include <QSlider>
#include <QStyleOption>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace SysColorIndex;

// Every canvas starts in this colour, so any pixel still holding it was left unpainted.
const QColor kCanvas(255, 0, 255); // never drawn by the theme

// Colours are compared as "r,g,b" strings, so a failing check prints readable values and alpha is
// ignored.
std::string Rgb(QRgb p) {
    return std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p));
}
std::string Grey(int level) { return Rgb(qRgb(level, level, level)); }
const std::string kUntouched = Rgb(kCanvas.rgb());

class DarkPaintingTest : public ::testing::Test {
protected:
    QImage Canvas(int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(kCanvas);
        return image;
    }
    // Sets only the fields these tests rely on: the rect, the state, the dark application palette
    // and the application font's metrics. Every other field keeps its default.
    template <typename Option>
    Option Make(const QRect& rect, QStyle::State state) {
        Option option;
        option.rect = rect;
        option.state = state;
        option.palette = DarkApplicationPalette();
        option.fontMetrics = QFontMetrics(QApplication::font());
        return option;
    }
    // Draws with no widget, so the result depends only on the option.
    QImage Primitive(QStyle::PrimitiveElement element, const QStyleOption& option, QSize size) {
        QImage image = Canvas(size.width(), size.height());
        QPainter painter(&image);
        style.drawPrimitive(element, &option, &painter);
        return image;
    }
    QImage Control(QStyle::ControlElement element, const QStyleOption& option, QSize size) {
        QImage image = Canvas(size.width(), size.height());
        QPainter painter(&image);
        style.drawControl(element, &option, &painter);
        return image;
    }
    static std::string At(const QImage& image, int x, int y) { return Rgb(image.pixel(x, y)); }
    // The area's right and bottom are inclusive, so QRect(12, 12, 4, 4) covers 16 pixels. Alpha is
    // masked off before comparing.
    static int Count(const QImage& image, QRgb color, const QRect& area) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); y++) {
            for (int x = area.left(); x <= area.right(); x++) n += (image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF);
        }
        return n;
    }
    TDarkStyle style;
    const QStyle::State kEnabled = QStyle::State_Enabled;
};

// By these cases, the smaller side decides (20 by 40 gives 20). Sides of 16 or less, and 0, give
// 16; 30 gives 28, 24 by 23 gives 20, and 40 gives 32.
TEST_F(DarkPaintingTest, TheGlyphSizeIsTheLargestThatFits) {
    const struct {
        int Width, Height, Size;
    } cases[] = {{13, 13, 16}, {30, 30, 28}, {16, 16, 16}, {20, 40, 20}, {40, 40, 32}, {24, 23, 20}, {0, 0, 16}};
    for (const auto& c : cases) EXPECT_EQ(GlyphSize(c.Width, c.Height), c.Size) << c.Width << "x" << c.Height;
}

TEST_F(DarkPaintingTest, EachButtonStateShowsItsGlyph) {
    using G = std::optional<EGlyph>;
    const G on = EGlyph::CheckOn, off = EGlyph::CheckOff;
    // Of the 14 indexes, 0 and 13 give no glyph. Indexes 3, 5, 6 and 8 give the ticked glyph, and
    // the rest give the empty one. For radio buttons, 1 to 4 are empty and 5 to 8 selected. Every
    // fourth state, 4, 8 and 12, is greyed.
    const G checkBox[14] = {std::nullopt, off, off, on, off, on, on, off, on, off, off, off, off, std::nullopt};
    for (int state = 0; state < 14; state++) EXPECT_EQ(CheckBoxGlyph(state), checkBox[state]) << state;
    for (int state = 0; state < 10; state++) {
        const G expected = state >= 5 && state <= 8   ? G(EGlyph::RadioOn)
                           : state >= 1 && state <= 4 ? G(EGlyph::RadioOff)
                                                      : std::nullopt;
        EXPECT_EQ(RadioButtonGlyph(state), expected) << state;
    }
    for (int state = 1; state <= 12; state++) EXPECT_EQ(GlyphGreyed(state), state % 4 == 0) << state;
}

// The glyph a box shows in the style, seen through its pixels: a ticked box holds the accent blue and the
// white tick; an empty one holds neither.
TEST_F(DarkPaintingTest, CheckBoxesAndRadioButtonsShowTheGlyphOfTheirState) {
    const QColor accent = DarkSysColor(Highlight);
    const QRect box(2, 2, 16, 16);
    // A pressed check box shows what a release would make it: an empty box ticked, a ticked box
    // empty. A pressed radio button keeps its own state.
    const struct {
        const char* What;
        QStyle::PrimitiveElement Element;
        QStyle::State State;
        bool Ticked;
    } cases[] = {
        {"checked", QStyle::PE_IndicatorCheckBox, QStyle::State_Enabled | QStyle::State_On, true},
        {"unchecked", QStyle::PE_IndicatorCheckBox, QStyle::State_Enabled | QStyle::State_Off, false},
        {"pressed empty box: what it will be", QStyle::PE_IndicatorCheckBox,
         QStyle::State_Enabled | QStyle::State_Off | QStyle::State_Sunken, true},
        {"pressed ticked box", QStyle::PE_IndicatorCheckBox,
         QStyle::State_Enabled | QStyle::State_On | QStyle::State_Sunken, false},
        {"hot ticked box", QStyle::PE_IndicatorCheckBox,
         QStyle::State_Enabled | QStyle::State_On | QStyle::State_MouseOver, true},
        {"selected radio", QStyle::PE_IndicatorRadioButton, QStyle::State_Enabled | QStyle::State_On, true},
        {"empty radio", QStyle::PE_IndicatorRadioButton, QStyle::State_Enabled | QStyle::State_Off, false},
        {"pressed empty radio stays empty", QStyle::PE_IndicatorRadioButton,
         QStyle::State_Enabled | QStyle::State_Off | QStyle::State_Sunken, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const QImage image = Primitive(c.Element, Make<QStyleOptionButton>(box, c.State), QSize(20, 20));
        // More than 20 accent pixels mark the ticked glyph's fill, not a stray edge.
        EXPECT_EQ(Count(image, accent.rgb(), box) > 20, c.Ticked);
        EXPECT_EQ(Count(image, qRgb(255, 255, 255), box) > 0, c.Ticked);
        // The bound of -1 always passes for ticked boxes; an empty box must hold more than 40
        // pixels of grey 32.
        EXPECT_GT(Count(image, qRgb(32, 32, 32), box), c.Ticked ? -1 : 40) << "an empty box is dark inside";
        EXPECT_EQ(At(image, 0, 0), kUntouched) << "nothing outside the box";
        // The canvas shows at the box's own top-left pixel, so the glyph's corner is rounded or
        // transparent.
        EXPECT_EQ(At(image, 2, 2), kUntouched) << "the box's corner shows what lies under it";
    }
}

// Disabled glyphs are grey by 0.2125 R + 0.7154 G + 0.0721 B: the accent (42, 130, 218) becomes 118.
TEST_F(DarkPaintingTest, ADisabledTickedBoxShowsTheTickedGlyphInGrey) {
    const QRect box(0, 0, 16, 16);
    // State_On without State_Enabled is a disabled ticked box. The worked grey is 0.2125 * 42 +
    // 0.7154 * 130 + 0.0721 * 218 = 117.6, which rounds to 118.
    const QImage image =
        Primitive(QStyle::PE_IndicatorCheckBox, Make<QStyleOptionButton>(box, QStyle::State_On), QSize(16, 16));
    EXPECT_GT(Count(image, qRgb(118, 118, 118), box), 20);
    EXPECT_GT(Count(image, qRgb(255, 255, 255), box), 0) << "the tick stays white";
    const QImage glyph = GlyphImage(EGlyph::CheckOn, 16);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
            const QRgb p = image.pixel(x, y);
            // Wherever the glyph is fully transparent, the canvas must still show through.
            if (qAlpha(glyph.pixel(x, y)) == 0) {
                EXPECT_EQ(Rgb(p), kUntouched) << "the glyph's alpha is kept";
            }
            // Only fully opaque glyph pixels are checked for equal channels; partly transparent
            // ones are mixed with the magenta canvas.
            if (qAlpha(glyph.pixel(x, y)) != 255) continue; // smoothed edges blend with what lies under them
            EXPECT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)) << x << "," << y << " " << Rgb(p);
        }
    }
    // Greying keeps the alpha: the transparent corner stays 0 and the opaque centre stays 255.
    const QImage grey = GreyedGlyph(GlyphImage(EGlyph::CheckOn, 16));
    EXPECT_EQ(qAlpha(grey.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(grey.pixel(8, 8)), 255);
}

TEST_F(DarkPaintingTest, AGroupBoxIsARoundedOutlineWithoutFill) {
    const QImage image =
        Primitive(QStyle::PE_FrameGroupBox, Make<QStyleOptionFrame>(QRect(0, 0, 60, 40), kEnabled), QSize(60, 40));
    // Grey 66 sits at the middle of each of the four sides, the centre keeps the canvas, and the
    // corner pixel is outside the rounded outline.
    EXPECT_EQ(At(image, 30, 0), Grey(66));
    EXPECT_EQ(At(image, 30, 39), Grey(66));
    EXPECT_EQ(At(image, 0, 20), Grey(66));
    EXPECT_EQ(At(image, 59, 20), Grey(66));
    EXPECT_EQ(At(image, 30, 20), kUntouched);
    EXPECT_EQ(At(image, 0, 0), kUntouched) << "rounded corner";
}

// A tab of 60 by 20: its fill by state, and its lines by state and place.
TEST_F(DarkPaintingTest, TabsTakeTheirFillAndLinesByStateAndPlace) {
    // By the table, the right and top lines are always drawn in grey 85. The left line appears
    // only on the first or the selected tab. Unselected tabs are filled down to the bottom row,
    // while a selected tab leaves its bottom row unpainted.
    const std::string border = Grey(85);
    const struct {
        const char* What;
        QStyle::State State;
        QStyleOptionTab::TabPosition Position;
        std::string Centre, Left, Right, Top, Bottom;
    } cases[] = {
        {"plain", kEnabled, QStyleOptionTab::Middle, Grey(62), Grey(62), border, border, Grey(62)},
        {"plain, first", kEnabled, QStyleOptionTab::Beginning, Grey(62), border, border, border, Grey(62)},
        {"hot", kEnabled | QStyle::State_MouseOver, QStyleOptionTab::Middle, Grey(106), Grey(106), border, border,
         Grey(106)},
        {"selected", kEnabled | QStyle::State_Selected, QStyleOptionTab::Middle, Grey(93), border, border, border,
         kUntouched},
        {"selected, first", kEnabled | QStyle::State_Selected, QStyleOptionTab::Beginning, Grey(93), border, border,
         border, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        auto option = Make<QStyleOptionTab>(QRect(0, 0, 60, 20), c.State);
        option.shape = QTabBar::RoundedNorth;
        option.position = c.Position;
        const QImage image = Control(QStyle::CE_TabBarTabShape, option, QSize(60, 20));
        EXPECT_EQ(At(image, 30, 10), c.Centre);
        EXPECT_EQ(At(image, 0, 10), c.Left);
        EXPECT_EQ(At(image, 59, 10), c.Right);
        EXPECT_EQ(At(image, 30, 0), c.Top);
        EXPECT_EQ(At(image, 30, 19), c.Bottom);
        if (c.State & QStyle::State_Selected) {
            EXPECT_EQ(At(image, 59, 18), border) << "the selected tab's right line ends one row early";
            EXPECT_EQ(At(image, 59, 19), kUntouched);
            // On a selected tab, the left line reaches the last row only when the tab is at the
            // beginning of the bar.
            EXPECT_EQ(At(image, 0, 19), c.Position == QStyleOptionTab::Beginning ? border : kUntouched)
                << "the left line runs to the bottom only at the left edge";
            EXPECT_EQ(At(image, 30, 18), kUntouched) << "nor is its last row but one filled";
        }
    }
    // The tab pane has an 85 border on its left, right and bottom edges and is filled with 53
    // inside.
    const QImage pane = Primitive(QStyle::PE_FrameTabWidget,
                                  Make<QStyleOptionTabWidgetFrame>(QRect(0, 0, 40, 30), kEnabled), QSize(40, 30));
    EXPECT_EQ(At(pane, 0, 15), border);
    EXPECT_EQ(At(pane, 39, 15), border);
    EXPECT_EQ(At(pane, 20, 29), border);
    EXPECT_EQ(At(pane, 20, 15), Grey(53));
}

TEST_F(DarkPaintingTest, AProgressFrameIsShadowAroundButtonFace) {
    const QImage image = Control(QStyle::CE_ProgressBarGroove,
                                 Make<QStyleOptionProgressBar>(QRect(0, 0, 50, 12), kEnabled), QSize(50, 12));
    // A one-pixel shadow of grey 35 on the edges surrounds a fill of grey 53.
    EXPECT_EQ(At(image, 0, 6), Grey(35));
    EXPECT_EQ(At(image, 49, 6), Grey(35));
    EXPECT_EQ(At(image, 25, 11), Grey(35));
    EXPECT_EQ(At(image, 25, 6), Grey(53));
}

// A header section of 80 by 24: the gradient's ends (rows 1 and 22; rows 0 and 23 are its lines), the two
// separator columns of every section but the last, and the lighter gradient under the mouse.
TEST_F(DarkPaintingTest, HeaderSectionsHaveTheirGradientAndSeparators) {
    const struct {
        const char* What;
        bool Hot;
        QStyleOptionHeader::SectionPosition Position;
        std::string Top, Bottom;
        bool Separators;
    } cases[] = {
        {"normal", false, QStyleOptionHeader::Beginning, Grey(66), Grey(61), true},
        {"hot", true, QStyleOptionHeader::Middle, Grey(92), Grey(88), true},
        {"last", false, QStyleOptionHeader::End, Grey(66), Grey(61), false},
        {"only one", false, QStyleOptionHeader::OnlyOneSection, Grey(66), Grey(61), false},
    };
    // The top and bottom lines are grey 87 and 38 in every case. The separator columns 78 (grey
    // 84) and 79 (grey 55) appear except for End and OnlyOneSection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        auto option = Make<QStyleOptionHeader>(QRect(0, 0, 80, 24), kEnabled);
        // State_MouseOver alone lightens the gradient, from 66/61 to 92/88 at its ends.
        if (c.Hot) option.state |= QStyle::State_MouseOver;
        option.position = c.Position;
        const QImage image = Control(QStyle::CE_HeaderSection, option, QSize(80, 24));
        EXPECT_EQ(At(image, 40, 1), c.Top);
        EXPECT_EQ(At(image, 40, 22), c.Bottom);
        EXPECT_EQ(At(image, 40, 0), Grey(87));
        EXPECT_EQ(At(image, 40, 23), Grey(38));
        EXPECT_EQ(At(image, 79, 12) == Grey(55), c.Separators);
        EXPECT_EQ(At(image, 78, 12) == Grey(84), c.Separators);
        EXPECT_EQ(At(image, 79, 23), Grey(38)) << "the bottom line crosses the separators";
    }
}

TEST_F(DarkPaintingTest, MenuItemsAreDarkAndTheHotOneTakesTheHighlight) {
    const std::string highlight = Rgb(DarkSysColor(MenuHilight).rgb());
    const struct {
        const char* What;
        QStyleOptionMenuItem::MenuItemType Type;
        QStyle::State State;
        bool Checked;
        std::string Corner;
    } cases[] = {
        {"plain", QStyleOptionMenuItem::Normal, kEnabled, false, Grey(45)},
        {"hot", QStyleOptionMenuItem::Normal, kEnabled | QStyle::State_Selected, false, highlight},
        {"hot but disabled", QStyleOptionMenuItem::Normal, QStyle::State_Selected, false, Grey(45)},
        {"ticked", QStyleOptionMenuItem::Normal, kEnabled, true, Grey(45)},
        {"submenu", QStyleOptionMenuItem::SubMenu, kEnabled, false, Grey(45)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // The same 160 by 24 item is drawn in each state; the table decides the type, the enabled
        // and hot flags and the tick.
        auto option = Make<QStyleOptionMenuItem>(QRect(0, 0, 160, 24), c.State);
        option.menuItemType = c.Type;
        option.text = QStringLiteral("Deutsch");
        option.checkType = QStyleOptionMenuItem::NonExclusive;
        option.checked = c.Checked;
        option.font = QApplication::font();
        const QImage image = Control(QStyle::CE_MenuItem, option, QSize(160, 24));
        // Both corners hold the item's fill: grey 45, or the highlight for a hot enabled item. A
        // hot but disabled item keeps grey 45.
        EXPECT_EQ(At(image, 0, 0), c.Corner);
        EXPECT_EQ(At(image, 159, 23), c.Corner);
        // A ticked item has more than 20 pixels of grey 81 in its first 30 columns; unticked items
        // have none.
        EXPECT_EQ(Count(image, qRgb(81, 81, 81), QRect(0, 0, 30, 24)) > 20, c.Checked) << "the tick's backing";
        EXPECT_EQ(Count(image, qRgb(111, 111, 111), QRect(130, 0, 30, 24)) > 0, c.Type == QStyleOptionMenuItem::SubMenu)
            << "the submenu arrow";
        // Highlight pixels may appear in the first 30 columns only in the hot row's fill. A ticked
        // row must show none, so its tick is not drawn with the accent-filled check-box glyph.
        EXPECT_EQ(Count(image, DarkSysColor(Highlight).rgb(), QRect(0, 0, 30, 24)) > 0, c.What == std::string("hot"))
            << "no check-box glyph in a menu";
    }
    auto separator = Make<QStyleOptionMenuItem>(QRect(0, 0, 160, 9), kEnabled);
    separator.menuItemType = QStyleOptionMenuItem::Separator;
    const QImage image = Control(QStyle::CE_MenuItem, separator, QSize(160, 9));
    // In a 9-row separator, the line is the single middle row 4 in grey 112, with grey 45 above
    // and below it.
    EXPECT_EQ(At(image, 80, 4), Grey(112));
    EXPECT_EQ(At(image, 80, 3), Grey(45));
    EXPECT_EQ(At(image, 80, 5), Grey(45));
}

TEST_F(DarkPaintingTest, TheMenuBarIsDarkAndItsOpenOrHotItemTakesTheHighlight) {
    const std::string highlight = Rgb(DarkSysColor(MenuHilight).rgb());
    for (bool hot : {false, true}) {
        auto option = Make<QStyleOptionMenuItem>(QRect(0, 0, 60, 22), kEnabled);
        if (hot) option.state |= QStyle::State_Selected;
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.text = QStringLiteral("File");
        const QImage image = Control(QStyle::CE_MenuBarItem, option, QSize(60, 22));
        // Near the left edge, column 3 holds the item's fill rather than its text: grey 45, or the
        // highlight when hot.
        EXPECT_EQ(At(image, 3, 11), hot ? highlight : Grey(45)) << hot;
    }
    const QImage empty =
        Control(QStyle::CE_MenuBarEmptyArea, Make<QStyleOption>(QRect(0, 0, 30, 22), kEnabled), QSize(30, 22));
    EXPECT_EQ(At(empty, 15, 11), Grey(45));
}

// Tool buttons of 30 by 30: the fill at the centre, the outer pen at the left edge, the inner one beside it.
TEST_F(DarkPaintingTest, ToolButtonsByState) {
    const struct {
        const char* What;
        QStyle::State State;
        int Theme;
        std::string Centre, Edge, Inner;
    } cases[] = {
        {"normal", kEnabled, 1, Grey(53), Grey(53), Grey(53)},
        {"hot", kEnabled | QStyle::State_MouseOver, 2, Grey(61), Grey(38), Grey(74)},
        {"pressed", kEnabled | QStyle::State_Sunken | QStyle::State_MouseOver, 3, Grey(46), Grey(38), Grey(74)},
        {"disabled", QStyle::State_None, 4, Grey(53), Grey(53), Grey(53)},
        {"checked", kEnabled | QStyle::State_On, 5, Grey(77), Grey(38), Grey(74)},
        {"hot and checked", kEnabled | QStyle::State_On | QStyle::State_MouseOver, 6, Grey(53), Grey(38), Grey(74)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Each state maps to a theme number from 1 to 6, and its pixels are checked against the
        // same row of the table. Disabled and normal buttons are flat 53 throughout. A hot and
        // checked button is filled 53 inside the same 38 and 74 pens as the other pressed-looking
        // states.
        const QStyle::State s = c.State;
        EXPECT_EQ(ToolButtonState(s & QStyle::State_Enabled, s & QStyle::State_MouseOver, s & QStyle::State_Sunken,
                                  s & QStyle::State_On),
                  c.Theme);
        const QImage image =
            Primitive(QStyle::PE_PanelButtonTool, Make<QStyleOption>(QRect(0, 0, 30, 30), c.State), QSize(30, 30));
        EXPECT_EQ(At(image, 15, 15), c.Centre);
        EXPECT_EQ(At(image, 0, 15), c.Edge);
        EXPECT_EQ(At(image, 1, 15), c.Inner);
    }
}

TEST_F(DarkPaintingTest, SpinArrowGeometry) {
    const struct {
        int HalfBase, HalfDepth;
        TArrowGeometry Expected;
    } cases[] = {
        {8, 8, {4, 7}},    // (8 + 1) / 2 = 4.5, halves to even
        {6, 10, {4, 7}},   // 3.5 rounds to 4
        {10, 3, {3, 5}},   // too deep: the depth is the half's
        {4, 10, {3, 5}},   // 2.5 rounds to 2, raised to the least arrow
        {12, 12, {6, 11}}, // 6.5 rounds to 6
        {1, 5, {3, 5}},    {20, 4, {4, 7}},
    };
    // The comments in the table give each case's rounding of the half base and the lowest size the
    // arrow is raised to.
    for (const auto& c : cases)
        EXPECT_EQ(SpinArrowGeometry(c.HalfBase, c.HalfDepth), c.Expected) << c.HalfBase << " " << c.HalfDepth;
}

// The two arrows are drawn line by line, each line one pixel shorter at both ends: their pixels count
// Base + (Base - 2) + ... for each half, in the button text colour, or grey when the box is disabled.
TEST_F(DarkPaintingTest, SpinBoxArrowsInTheirHalves) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        auto option = Make<QStyleOptionSpinBox>(QRect(0, 0, 80, 24), enabled ? kEnabled : QStyle::State_None);
        option.subControls = QStyle::SC_All;
        option.buttonSymbols = QAbstractSpinBox::UpDownArrows;
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        option.frame = true;
        QImage image = Canvas(80, 24);
        {
            QPainter painter(&image);
            style.drawComplexControl(QStyle::CC_SpinBox, &option, &painter);
        }
        // The union of both buttons is the area where white is allowed to appear at all.
        const QRect buttons = style.subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, nullptr) |
                              style.subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, nullptr);
        const int size = buttons.height();
        // The halves are size - size / 2 rows each. For a height of 21 that is 11 rows: the upper
        // covers rows 0 to 10 and the lower rows 10 to 20, so they share one row.
        const QRect up(buttons.left(), buttons.top(), buttons.width(), size - size / 2);
        const QRect down(buttons.left(), buttons.top() + size / 2, buttons.width(), size - size / 2);
        const QRgb arrow = enabled ? qRgb(255, 255, 255) : DarkSysColor(GrayText).rgb();
        for (const QRect& half : {up, down}) {
            // The arrow is sized from each half's inside, one pixel in from every side.
            const QRect inner = half.adjusted(1, 1, -1, -1);
            const TArrowGeometry g = SpinArrowGeometry(inner.width() / 2, inner.height() / 2);
            int pixels = 0;
            // Sums the lines as the comment above the test describes, stopping after Depth lines
            // or once a line would have no pixels left.
            for (int k = 0; k < g.Depth && g.Base - 2 * k > 0; k++) pixels += g.Base - 2 * k;
            EXPECT_EQ(Count(image, arrow, half), pixels) << "half at " << half.top();
        }
        // A disabled box must show no white at all, not just fewer white pixels.
        EXPECT_EQ(Count(image, qRgb(255, 255, 255), buttons) > 0, enabled);
        EXPECT_EQ(At(image, buttons.left(), buttons.center().y() - 3), Grey(38)) << "the outer frame of the upper half";
    }
}

// Six 4 by 4 squares; the lowest, rightmost one covers x and y from R - 6 to R - 3.
TEST_F(DarkPaintingTest, TheSizeGripIsSixSquaresInTheCorner) {
    // 6 squares of 16 pixels give 96 grey pixels in all. Three of them lie in the bottom row,
    // three in the right column, none above the diagonal.
    const QImage image = Control(QStyle::CE_SizeGrip, Make<QStyleOption>(QRect(0, 0, 18, 18), kEnabled), QSize(18, 18));
    const QRgb grey = DarkSysColor(GrayText).rgb();
    EXPECT_EQ(Count(image, grey, image.rect()), 6 * 16);
    EXPECT_EQ(Count(image, grey, QRect(12, 12, 4, 4)), 16);
    EXPECT_EQ(Count(image, grey, QRect(0, 12, 18, 4)), 3 * 16) << "the bottom row of squares";
    EXPECT_EQ(Count(image, grey, QRect(12, 0, 4, 18)), 3 * 16) << "the right column of squares";
    EXPECT_EQ(At(image, 16, 16), kUntouched);
    EXPECT_EQ(At(image, 11, 12), kUntouched);
    EXPECT_EQ(Count(image, grey, QRect(0, 0, 6, 12)), 0) << "above the diagonal";
    // The grip asks for 18 by 18 whatever the size it is given; 13 by 13 is the case checked.
    EXPECT_EQ(style.sizeFromContents(QStyle::CT_SizeGrip, nullptr, QSize(13, 13), nullptr), QSize(18, 18));
}

// The first lit column of a text in a band of the image.
int FirstLitColumn(const QImage& image, int from, int to) {
    // Scans column by column from the left and returns the first column with any pixel whose red
    // exceeds 150, or -1 if there is none.
    for (int x = from; x < to; x++) {
        for (int y = 0; y < image.height(); y++) {
            if (qRed(image.pixel(x, y)) > 150) return x;
        }
    }
    return -1;
}

TEST_F(DarkPaintingTest, StatusPanelsStartTheirTextsFourPixelsIn) {
    QImage image(300, 22, QImage::Format_RGB32);
    {
        QPainter painter(&image);
        painter.setFont(QApplication::font());
        PaintDarkStatusBar(painter, image.rect(), image.rect(), {{"Hello", 100}, {"Hello", 150}});
    }
    QImage reference(300, 22, QImage::Format_RGB32);
    reference.fill(DarkSysColor(BtnFace));
    {
        QPainter painter(&reference);
        painter.setFont(QApplication::font());
        painter.setPen(Qt::white);
        painter.drawText(QRect(5, 0, 100, 22), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Hello"));
    }
    // The reference text is drawn 5 pixels in, so the font's left bearing is measured rather than
    // assumed.
    const int bearing = FirstLitColumn(reference, 0, 300) - 5;
    ASSERT_GE(bearing, 0);
    // The first panel's text starts at 5 + bearing. The second panel starts at 100 and its text at
    // 105 + bearing; the band from 101 skips column 100.
    EXPECT_EQ(FirstLitColumn(image, 0, 100), 5 + bearing);
    EXPECT_EQ(FirstLitColumn(image, 101, 300), 105 + bearing);
    EXPECT_EQ(At(image, 2, 2), Grey(53));
    // The grip sits in the last 18 by 18 pixels of the 300 by 22 bar, at x from 282 and y from 4.
    EXPECT_EQ(Count(image, DarkSysColor(GrayText).rgb(), QRect(282, 4, 18, 18)), 6 * 16) << "the grip";

    // A text too long for its panel is cut with an ellipsis inside the panel.
    QImage cut(300, 22, QImage::Format_RGB32);
    {
        QPainter painter(&cut);
        painter.setFont(QApplication::font());
        PaintDarkStatusBar(painter, cut.rect(), cut.rect(), {{QString(40, QChar('W')), 100}, {QString(), 150}});
    }
    // The second panel is empty, so no lit column between 105 and 280 shows that the long first
    // text stays inside its 100 pixels.
    EXPECT_EQ(FirstLitColumn(cut, 105, 280), -1);
}

TEST_F(DarkPaintingTest, TreeBranchesShowPlusAndMinusSigns) {
    for (bool open : {false, true}) {
        auto option = Make<QStyleOption>(QRect(0, 0, 20, 20), kEnabled | QStyle::State_Children);
        if (open) option.state |= QStyle::State_Open;
        const QImage image = Primitive(QStyle::PE_IndicatorBranch, option, QSize(20, 20));
        const QPoint c = option.rect.center();
        // At the centre, a bar across shows in both states; the bar down shows only when closed (a
        // plus), while open leaves grey 42 there (a minus).
        EXPECT_EQ(At(image, c.x() - 2, c.y()), Grey(160)) << "the bar across";
        EXPECT_EQ(At(image, c.x(), c.y() - 2), open ? Grey(42) : Grey(160)) << "the bar down when closed";
        EXPECT_EQ(At(image, c.x() - 4, c.y()), Grey(160)) << "the box";
    }
    const QImage leaf =
        Primitive(QStyle::PE_IndicatorBranch, Make<QStyleOption>(QRect(0, 0, 20, 20), kEnabled), QSize(20, 20));
    // Without State_Children, all 400 pixels of the 20 by 20 canvas stay untouched.
    EXPECT_EQ(Count(leaf, kCanvas.rgb(), leaf.rect()), 400) << "no sign without children";
}

// An empty list in the dark style: no frame, no items, nothing but the base colour.
TEST_F(DarkPaintingTest, AnEmptyListPaintsOnlyItsBase) {
    QListWidget list;
    list.setStyle(&style);
    list.setPalette(DarkApplicationPalette());
    list.resize(120, 80);
    const QImage image = list.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Every pixel of the whole grab must be base grey 42, so the list draws no frame at any edge.
    EXPECT_EQ(Count(image, qRgb(42, 42, 42), image.rect()), image.width() * image.height());
}

// A scroll box keeps a frame, in the shadow colour.
TEST_F(DarkPaintingTest, AScrollBoxKeepsItsFrame) {
    QScrollArea box;
    box.setStyle(&style);
    box.setPalette(DarkApplicationPalette());
    box.resize(100, 60);
    const QImage image = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The left, top and right edges all hold the shadow grey 35.
    EXPECT_EQ(At(image, 0, 30), Grey(35));
    EXPECT_EQ(At(image, 50, 0), Grey(35));
    EXPECT_EQ(At(image, 99, 30), Grey(35));
}

// The slider's channel is a rounded box of shadow around button face; the handle is Fusion's.
TEST_F(DarkPaintingTest, TheSliderChannelIsARoundedBox) {
    auto option = Make<QStyleOptionSlider>(QRect(0, 0, 120, 24), kEnabled);
    option.orientation = Qt::Horizontal;
    option.minimum = 0;
    option.maximum = 100;
    // With the value at the maximum, the handle sits at the right end, leaving the groove's left
    // part bare for the checks below.
    option.sliderPosition = option.sliderValue = 100;
    option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
    QImage image = Canvas(120, 24);
    {
        QPainter painter(&image);
        style.drawComplexControl(QStyle::CC_Slider, &option, &painter);
    }
    const QRect groove = style.subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, nullptr);
    const int middle = groove.center().y();
    EXPECT_EQ(At(image, groove.left(), middle), Grey(35));
    EXPECT_EQ(At(image, groove.left() + 10, groove.top()), Grey(35));
    // The groove must be taller than 2 rows, or its middle row would be frame rather than inside.
    ASSERT_GT(groove.height(), 2);
    EXPECT_EQ(At(image, groove.left() + 10, middle), Grey(53));
}

} // namespace
