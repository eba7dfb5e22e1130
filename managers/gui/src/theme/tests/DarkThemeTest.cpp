// The dark theme: its palette and colour functions against independent figures, the contrast of every text
// it shows, the decisions it makes for Windows, and its application to the whole program: once, only on a
// system that draws windows dark, and following the user's theme value when a form is shown.
#include "ColorBrightness.h"
#include "DarkMode.h"
#include "DarkModeDecisions.h"
#include "DarkPalette.h"
#include "DarkStyle.h"
#include "LightStyle.h"
#include "ToolBarExtensionIcon.h"

#include <core/PlatformOSUtil.h>

#include <sim/Machine.h>
#include <sim/User.h>

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <windows.h>

namespace {

using namespace SysColorIndex;

// Formats a colour as "r,g,b" with alpha left out, so that failures print readable triples and
// string comparison ignores alpha.
std::string Rgb(const QColor& c) {
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}

// Checks every slot of the dark system-colour table by its index, so a reordered or shifted entry
// fails at its own index rather than somewhere downstream.
TEST(DarkPalette, EveryEntryByIndexAndNothingBeyond) {
    const char* expected[Count] = {
        "53,53,53",    "53,53,53",    "42,130,218",  "53,53,53",    "42,42,42",    "42,42,42",    "20,20,20",
        "255,255,255", "255,255,255", "255,255,255", "53,53,53",    "53,53,53",    "53,53,53",    "42,130,218",
        "255,255,255", "53,53,53",    "35,35,35",    "160,160,160", "255,255,255", "255,255,255", "66,66,66",
        "20,20,20",    "40,40,40",    "53,53,53",    "255,255,255", "0,0,0",       "66,66,66",    "185,209,234",
        "215,228,242", "42,130,218",  "42,42,42",    "53,53,53",
    };
    for (int i = 0; i < Count; i++) EXPECT_EQ(Rgb(DarkSysColor(i)), expected[i]) << "index " << i;
    // Index 32, one past the 32 listed entries, and index -1 both give black, so lookups outside
    // the table fall back instead of reading past it.
    EXPECT_EQ(Rgb(DarkSysColor(32)), "0,0,0");
    EXPECT_EQ(Rgb(DarkSysColor(-1)), "0,0,0");
    // The window, text and link helpers are checked on their own as well, since callers can use
    // them without going through the indexed table.
    EXPECT_EQ(Rgb(DarkWindowColor()), "42,42,42");
    EXPECT_EQ(Rgb(DarkWindowTextColor()), "255,255,255");
    EXPECT_EQ(Rgb(DarkLinkColor()), "135,206,250");
    EXPECT_EQ(Rgb(LightLinkColor()), "65,105,225");
}

// Each palette role must equal its system-colour slot, so a change to the table reaches the whole
// application palette without a second edit.
TEST(DarkPalette, TheApplicationRolesTakeTheirSystemColours) {
    const QPalette palette = DarkApplicationPalette();
    const struct {
        QPalette::ColorGroup Group;
        QPalette::ColorRole Role;
        int Index;
    } cases[] = {
        {QPalette::Active, QPalette::Window, BtnFace},
        {QPalette::Active, QPalette::WindowText, BtnText},
        {QPalette::Active, QPalette::Button, BtnFace},
        {QPalette::Active, QPalette::ButtonText, BtnText},
        {QPalette::Active, QPalette::Base, Window},
        {QPalette::Active, QPalette::Text, WindowText},
        {QPalette::Active, QPalette::Light, BtnHighlight},
        {QPalette::Active, QPalette::Midlight, Light3D},
        {QPalette::Active, QPalette::Dark, BtnShadow},
        {QPalette::Active, QPalette::Shadow, DkShadow3D},
        {QPalette::Active, QPalette::Highlight, Highlight},
        {QPalette::Inactive, QPalette::Window, BtnFace},
        {QPalette::Active, QPalette::ToolTipBase, InfoBk},
        {QPalette::Active, QPalette::ToolTipText, InfoText},
        {QPalette::Disabled, QPalette::Text, GrayText},
        {QPalette::Disabled, QPalette::WindowText, GrayText},
        {QPalette::Disabled, QPalette::ButtonText, GrayText},
        {QPalette::Disabled, QPalette::Window, BtnFace},
        {QPalette::Active, QPalette::HighlightedText, HighlightText},
    };
    // The group and role numbers are streamed after a failure so that the failing pairing can be
    // identified.
    for (const auto& c : cases)
        EXPECT_EQ(Rgb(palette.color(c.Group, c.Role)), Rgb(DarkSysColor(c.Index))) << c.Group << " " << c.Role;
}

// Figures from Python's colorsys (scale V, convert back, round) on BTNFACE and on coloured inputs.
TEST(ColorBrightness, AgreesWithAnIndependentHsvConversion) {
    // BTNFACE (53,53,53) is scaled up and down. For example, 160% gives 53×1.6 = 84.8, which
    // rounds to 85. Dividing by 140% gives 53/1.4 = 37.86, which rounds to 38. A percent of 0, of
    // -5, or a division by 100 leaves the colour unchanged.
    const QColor base(53, 53, 53);
    const struct {
        QColor Color;
        int Percent;
        bool Divide;
        const char* Expected;
    } cases[] = {
        {base, 160, false, "85,85,85"},
        {base, 176, false, "93,93,93"},
        {base, 200, false, "106,106,106"},
        {base, 117, false, "62,62,62"},
        {base, 174, false, "92,92,92"},
        {base, 166, false, "88,88,88"},
        {base, 124, false, "66,66,66"},
        {base, 116, false, "61,61,61"},
        {base, 104, false, "55,55,55"},
        {base, 158, false, "84,84,84"},
        {base, 164, false, "87,87,87"},
        {base, 146, false, "77,77,77"},
        {base, 140, false, "74,74,74"},
        {base, 140, true, "38,38,38"},
        {base, 116, true, "46,46,46"},
        {base, 0, false, "53,53,53"},
        {base, -5, true, "53,53,53"},
        {base, 100, true, "53,53,53"},
        // Channels past 255 are capped; a percentage below 100 turns into the other function.
        {QColor(42, 130, 218), 150, false, "63,195,255"},
        {QColor(42, 130, 218), 60, false, "25,78,131"},
        {QColor(200, 100, 50), 130, false, "255,130,65"},
        {QColor(250, 10, 10), 140, false, "255,14,14"},
        {QColor(42, 130, 218), 60, true, "70,216,255"},
    };
    for (const auto& c : cases) {
        // For coloured inputs every channel moves by the same factor. At 150%, 42,130,218 become
        // 63, 195 and 327, and the last is capped at 255, giving "63,195,255".
        const QColor result = c.Divide ? DivideBrightness(c.Color, c.Percent) : AdjustBrightness(c.Color, c.Percent);
        EXPECT_EQ(Rgb(result), c.Expected) << Rgb(c.Color) << (c.Divide ? " / " : " * ") << c.Percent;
    }
}

// WCAG 2.x relative luminance and contrast ratio.
double Luminance(const QColor& c) {
    // Converts an 8-bit channel to linear light, using the sRGB curve with its linear segment
    // below 0.03928.
    auto linear = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}
// The ratio runs from 1 to 21 whatever the argument order. White on 53,53,53 gives linear 0.0356,
// so (1 + 0.05)/(0.0356 + 0.05) is about 12.3:1.
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(DarkContrast, EveryTextOnItsBackgroundIsReadable) {
    // 4.5:1 is the WCAG AA level for body text. 3.0:1 is applied to disabled text and to the fixed
    // selection colours.
    constexpr double kBody = 4.5, kDisabled = 3.0;
    const QPalette p = DarkApplicationPalette();
    auto role = [&](QPalette::ColorGroup g, QPalette::ColorRole r) { return p.color(g, r); };
    // Tool-button and link backgrounds are derived from BTNFACE with the same brightness functions
    // the style uses, so a change of percentage is checked here as well.
    const QColor base = DarkSysColor(BtnFace);
    const struct {
        const char* What;
        QColor Text, Background;
        double Minimum;
        const char* Why;
    } cases[] = {
        {"edit text", role(QPalette::Active, QPalette::Text), role(QPalette::Active, QPalette::Base), kBody, ""},
        {"form text", role(QPalette::Active, QPalette::WindowText), role(QPalette::Active, QPalette::Window), kBody,
         ""},
        {"button text", role(QPalette::Active, QPalette::ButtonText), role(QPalette::Active, QPalette::Button), kBody,
         ""},
        {"tool tip", role(QPalette::Active, QPalette::ToolTipText), role(QPalette::Active, QPalette::ToolTipBase),
         kBody, ""},
        {"menu item", DarkSysColor(MenuText), DarkMenuColor(), kBody, ""},
        {"header", DarkSysColor(BtnText), DarkHeaderGradient(false).Bottom, kBody, ""},
        {"hot header", DarkSysColor(BtnText), DarkHeaderGradient(true).Top, kBody, ""},
        {"tab", DarkSysColor(BtnText), DarkTabFill(false, false), kBody, ""},
        {"selected tab", DarkSysColor(BtnText), DarkTabFill(true, false), kBody, ""},
        {"hot tab", DarkSysColor(BtnText), DarkTabFill(false, true), kBody, ""},
        {"hot tool button", DarkSysColor(BtnText), AdjustBrightness(base, 116), kBody, ""},
        {"pressed tool button", DarkSysColor(BtnText), DivideBrightness(base, 116), kBody, ""},
        {"checked tool button", DarkSysColor(BtnText), AdjustBrightness(base, 146), kBody, ""},
        {"link", DarkLinkColor(), base, kBody, ""},
        {"link in an edit", DarkLinkColor(), DarkSysColor(Window), kBody, ""},
        {"status panel", QColor(255, 255, 255), base, kBody, ""},
        {"disabled form text", role(QPalette::Disabled, QPalette::WindowText),
         role(QPalette::Disabled, QPalette::Window), kDisabled, ""},
        {"disabled edit text", role(QPalette::Disabled, QPalette::Text), role(QPalette::Disabled, QPalette::Base),
         kDisabled, ""},
        {"disabled menu item", DarkSysColor(GrayText), DarkMenuColor(), kDisabled, ""},
        {"disabled selection", role(QPalette::Disabled, QPalette::HighlightedText),
         role(QPalette::Disabled, QPalette::Highlight), kDisabled, ""},
        {"disabled tab", DarkSysColor(GrayText), DarkTabFill(false, false), kDisabled, ""},
        {"disabled tool button", DarkSysColor(GrayText), base, kDisabled, ""},
        // The theme fixes the selection at white on (42, 130, 218): 4.0:1, enough for large text and for the
        // marks of a selected item (3:1), not for body text.
        {"selection", role(QPalette::Active, QPalette::HighlightedText), role(QPalette::Active, QPalette::Highlight),
         3.0, "fixed selection colours"},
        {"hot menu item", DarkSysColor(HighlightText), DarkSysColor(MenuHilight), 3.0, "fixed selection colours"},
        // The light link colour is fixed as royal blue: 4.2:1 on Fusion's light window.
        {"light link", LightLinkColor(), QColor(239, 239, 239), 4.0, "fixed link colour"},
    };
    // The Why text appears only in failure output, to mark the entries held to a lower minimum on
    // purpose.
    for (const auto& c : cases) {
        EXPECT_GE(Contrast(c.Text, c.Background), c.Minimum)
            << c.What << ": " << Rgb(c.Text) << " on " << Rgb(c.Background) << " " << c.Why;
    }
}

// Dark windows need major version 10 at build 17763 or later, or major 11. Major 6 stays
// unavailable even with a build number above the threshold.
TEST(DarkDecisions, SystemsThatDrawWindowsDark) {
    const struct {
        uint32_t Major, Build;
        bool Available;
    } cases[] = {{6, 9600, false},  {10, 17134, false}, {10, 17762, false}, {10, 17763, true},
                 {10, 19045, true}, {11, 22631, true},  {6, 20000, false}};
    for (const auto& c : cases)
        EXPECT_EQ(DarkModeAvailable(c.Major, c.Build), c.Available) << c.Major << "." << c.Build;
    // Build 18362 is the first that uses the preferred-app-mode path; 18361 and earlier do not.
    EXPECT_FALSE(UsesPreferredAppMode(18361));
    EXPECT_TRUE(UsesPreferredAppMode(18362));
}

TEST(DarkDecisions, TitleBarAttributeByBuildAndStyle) {
    // These are the Win32 window-style bits WS_CAPTION, WS_BORDER, WS_DLGFRAME and WS_POPUP.
    constexpr uint32_t kCaption = 0x00C00000, kBorder = 0x00800000, kDialogFrame = 0x00400000, kPopup = 0x80000000;
    const struct {
        uint32_t Build, Style;
        std::optional<int> Attribute;
    } cases[] = {
        {17762, kCaption, std::nullopt}, {17763, kCaption, 19},
        {18363, kCaption, 19},           {18984, kBorder, 19},
        {18985, kCaption, 20},           {19041, kDialogFrame, 20},
        {22631, kCaption, 20},           {19041, kPopup, std::nullopt},
        {19041, 0, std::nullopt},
    };
    // Before build 17763 no attribute is given. Builds 17763 to 18984 get 19 and builds from 18985
    // get 20, for captioned, bordered or dialog-framed windows. A popup style or a style of 0 gets
    // none, whatever the build.
    for (const auto& c : cases)
        EXPECT_EQ(TitleBarAttribute(c.Build, c.Style), c.Attribute) << c.Build << " " << c.Style;
}

// Class names match without regard to case ("edit" behaves as "EDIT"). An edit that the program
// does not own keeps its own class and both flags false, and MONTHCAL and HEADER are left
// untouched even when owned.
TEST(DarkDecisions, ThemeClassesOfTheProgramsOwnWindows) {
    const struct {
        const char* Classes;
        bool HasWindow, Own;
        TThemeOpening Expected;
    } cases[] = {
        {"EDIT", true, true, {"DarkMode_CFD::Edit", true, true}},
        {"edit", true, true, {"DarkMode_CFD::Edit", true, true}},
        {"Tab", true, true, {"BrowserTab::Tab", true, true}},
        {"BUTTON", false, false, {"DarkMode_Explorer::Button", true, false}},
        {"ComboBox", true, true, {"DarkMode_CFD::Combobox", true, true}},
        {"SCROLLBAR", true, true, {"DarkMode_Explorer::ScrollBar", true, true}},
        {"MONTHCAL", true, true, {"MONTHCAL", false, false}},
        {"HEADER", true, true, {"HEADER", false, false}},
        {"EDIT", true, false, {"EDIT", false, false}},
    };
    // The streamed flags identify which of the three inputs led to a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(DarkThemeOpening(c.Classes, c.HasWindow, c.Own), c.Expected)
            << c.Classes << " window " << c.HasWindow << " own " << c.Own;
    }
}

TEST(DarkDecisions, ATaskDialogBecomesAQuestionDialog) {
    // The fields are caption, main instruction, content, icon, custom buttons, common-button flags
    // and default button. Here two custom buttons and default 101 are used.
    TTaskDialogRequest request{
        "RAM Disk", "Unmount?", "The disk is in use.", ETaskIcon::Warning, {{100, "Force"}, {101, "Keep"}}, 0, 101};
    TQuestionDialog dialog = TaskDialogAsQuestion(request);
    EXPECT_EQ(dialog.Caption, "RAM Disk");
    EXPECT_EQ(dialog.Message, "The disk is in use.");
    EXPECT_EQ(dialog.Kind, EQuestionKind::Warning);
    // Custom button IDs are offset by 0x1000, so 100 becomes 0x1064 (4196). The default 101 is
    // shifted the same way to 0x1065.
    EXPECT_EQ(dialog.Buttons, (std::vector<TQuestionButton>{{"Force", 0x1064}, {"Keep", 0x1065}}));
    EXPECT_EQ(dialog.DefaultResult, 0x1065);
    // TaskDialogButton reverses the offset, so 0x1064 gives back 100. A plain result such as 2
    // (Cancel) passes through unchanged.
    EXPECT_EQ(TaskDialogButton(0x1064), 100);
    EXPECT_EQ(TaskDialogButton(2), 2);

    const struct {
        ETaskIcon Icon;
        EQuestionKind Kind;
    } icons[] = {
        {ETaskIcon::Information, EQuestionKind::Information}, {ETaskIcon::Error, EQuestionKind::Error},
        {ETaskIcon::Shield, EQuestionKind::Shield},           {ETaskIcon::QuestionHandle, EQuestionKind::Confirmation},
        {ETaskIcon::OtherHandle, EQuestionKind::Information}, {ETaskIcon::None, EQuestionKind::Information}};
    // Only the icon changes between passes. The handle-based icons and None fall back to
    // Information, except QuestionHandle, which becomes a confirmation.
    for (const auto& i : icons) {
        request.Icon = i.Icon;
        EXPECT_EQ(TaskDialogAsQuestion(request).Kind, i.Kind) << int(i.Icon);
    }

    // Neither an empty message nor a dialog without buttons: the main instruction and the common buttons stand in.
    TTaskDialogRequest plain{"RAM Disk", "Saved.", "", ETaskIcon::Information, {}, 0x01 | 0x08, 2};
    // With no content the instruction becomes the message. Common flags 0x01 | 0x08 yield OK (1)
    // and Cancel (2), in that order, and default 2 is kept as it is.
    dialog = TaskDialogAsQuestion(plain);
    EXPECT_EQ(dialog.Message, "Saved.");
    EXPECT_EQ(dialog.Buttons, (std::vector<TQuestionButton>{{"OK", 1}, {"Cancel", 2}}));
    EXPECT_EQ(dialog.DefaultResult, 2);
    plain.CommonButtons = 0;
    // With no buttons of any kind, a single OK is supplied so the dialog can still be closed.
    EXPECT_EQ(TaskDialogAsQuestion(plain).Buttons, (std::vector<TQuestionButton>{{"OK", 1}}));
}

// Build 19045 lies past every threshold above, so the mode tests only depend on the user's value.
constexpr TWindowsVersion kWindows10{10, 0, 19045};

// Each test leaves the application in the light style over its standard palette, as the program starts.
class DarkModeTest : public ::testing::Test {
protected:
    // Resetting both before and after each test keeps an earlier test's dark style or palette from
    // leaking into the next one.
    void SetUp() override { ResetLight(); }
    void TearDown() override { ResetLight(); }
    static void ResetLight() {
        // QApplication takes ownership of the style passed to setStyle, so a new one is created on
        // each reset.
        QApplication::setStyle(new TLightStyle);
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    // This checks the concrete class, so plain Fusion or the dark style both count as not light.
    static bool Light() { return qobject_cast<TLightStyle*>(QApplication::style()) != nullptr; }
    static QColor WindowColor() { return QApplication::palette().color(QPalette::Window); }
};

TEST_F(DarkModeTest, ALightThemeLeavesTheApplicationAsItWas) {
    const QPalette before = QApplication::palette();
    QStyle* style = QApplication::style();
    // The value predicate answers light, so showing the form must neither swap the style nor alter
    // any palette entry.
    TDarkMode dark([] { return false; }, kWindows10);
    QDialog form;
    form.show();
    EXPECT_FALSE(dark.Applied());
    // Pointer equality shows that no new style object was installed, not merely an equal-looking
    // one.
    EXPECT_EQ(QApplication::style(), style);
    EXPECT_TRUE(QApplication::palette() == before);
}

TEST_F(DarkModeTest, ApplyingTwiceInstallsTheStyleOnce) {
    TDarkMode dark([] { return true; }, kWindows10);
    dark.Apply();
    ASSERT_TRUE(dark.Applied());
    QStyle* style = QApplication::style();
    EXPECT_NE(qobject_cast<TDarkStyle*>(style), nullptr);
    // A second Apply while already dark must leave the same style object in place rather than
    // install another.
    dark.Apply();
    EXPECT_EQ(QApplication::style(), style);
    EXPECT_EQ(Rgb(WindowColor()), "53,53,53");
    EXPECT_EQ(Rgb(QApplication::palette().color(QPalette::Base)), "42,42,42");
    // Tool tips stay light: dark text on white.
    EXPECT_EQ(Rgb(QToolTip::palette().color(QPalette::ToolTipBase)), "255,255,255");
    EXPECT_EQ(Rgb(QToolTip::palette().color(QPalette::ToolTipText)), "53,53,53");
}

// Both builds are below 17763, so neither Apply nor Follow may switch anything, even though the
// value asks for dark.
TEST_F(DarkModeTest, AnOlderSystemStaysLight) {
    for (TWindowsVersion version : {TWindowsVersion{10, 0, 17134}, TWindowsVersion{6, 3, 9600}}) {
        TDarkMode dark([] { return true; }, version);
        dark.Apply();
        dark.Follow();
        EXPECT_FALSE(dark.Applied()) << version.Build;
        EXPECT_TRUE(Light());
    }
}

// The value is read only when a form is shown. The counter shows whether other events cause it to
// be read.
TEST_F(DarkModeTest, AChangeOfTheValueIsFollowedWhenAFormIsShown) {
    const QPalette light = QApplication::palette();
    bool value = false;
    int asked = 0;
    TDarkMode dark(
        [&] {
            asked++;
            return value;
        },
        kWindows10);
    QDialog form;
    // Changing the value alone has no effect; the palette must stay light until a form is shown.
    value = true;
    EXPECT_EQ(Rgb(WindowColor()), Rgb(light.color(QPalette::Window))) << "nothing before the next showing";
    form.show();
    EXPECT_TRUE(dark.Applied());
    EXPECT_EQ(Rgb(WindowColor()), "53,53,53");
    // A dialog created after the switch inherits the application palette. The form being shown
    // must also repaint dark at once.
    QDialog other;
    EXPECT_EQ(Rgb(other.palette().color(QPalette::Window)), "53,53,53");
    EXPECT_EQ(Rgb(form.palette().color(QPalette::Window)), "53,53,53") << "the form shown takes it at once";
    // A menu popping up is no showing of a form: the value is not asked for it.
    const int before = asked;
    // Popping up and hiding a menu must leave the read count unchanged, since only forms trigger a
    // read.
    QMenu menu;
    menu.addAction(QStringLiteral("Show"));
    menu.popup(QPoint(0, 0));
    menu.hide();
    EXPECT_EQ(asked, before);

    // Hiding the form and showing it again is what triggers the switch back once the value turns
    // light.
    form.hide();
    value = false;
    form.show();
    EXPECT_FALSE(dark.Applied());
    // Switching back restores the light style and the exact palette saved at start, not Fusion's
    // default palette.
    EXPECT_TRUE(Light()) << "back to the light style, not plain Fusion";
    EXPECT_TRUE(QApplication::palette() == light) << "light is the look from before, exactly";
    EXPECT_EQ(Rgb(form.palette().color(QPalette::Window)), Rgb(light.color(QPalette::Window)));
    EXPECT_EQ(qobject_cast<TDarkStyle*>(QApplication::style()), nullptr);
}

// How far along the arrow's direction the ink of a 16-pixel chevron reaches on the lines across it in
// [from, to]; -1 where there is none.
int Reach(const QImage& image, Qt::ArrowType arrow, int from, int to) {
    // The scan walks along the arrow's direction and records the last step that has ink on any
    // line in [from, to], so the result is the farthest point the chevron reaches there.
    int reach = -1;
    for (int along = 0; along < 16; along++) {
        for (int across = from; across <= to; across++) {
            // For LeftArrow, x counts from the right edge (15 - along). This lets one measure
            // serve rightward, leftward and downward arrows.
            const int x = arrow == Qt::DownArrow ? across : arrow == Qt::LeftArrow ? 15 - along : along;
            const int y = arrow == Qt::DownArrow ? along : across;
            // Pixels with alpha 96 or lower count as anti-aliasing fringe, not ink.
            if (qAlpha(image.pixel(x, y)) > 96) reach = along;
        }
    }
    return reach;
}

// The tool bars' extension chevron of both styles: it points to where the hidden buttons would be (right,
// left in a right-to-left layout, down on a vertical bar), tips on the middle line, in the style's text
// colour, fainter when disabled.
TEST(ToolBarExtensionIcon, PointsAlongTheBarInTheStylesTextColour) {
    // The styles are built on the stack and used only through standardIcon, so they are never
    // installed on the application.
    TLightStyle light;
    TDarkStyle dark;
    const struct {
        const char* Name;
        const QStyle* Style;
        QStyle::StandardPixmap Pixmap;
        Qt::LayoutDirection Direction;
        Qt::ArrowType Arrow;
        bool DarkInk;
    } cases[] = {
        {"light horizontal", &light, QStyle::SP_ToolBarHorizontalExtensionButton, Qt::LeftToRight, Qt::RightArrow,
         true},
        {"light horizontal right to left", &light, QStyle::SP_ToolBarHorizontalExtensionButton, Qt::RightToLeft,
         Qt::LeftArrow, true},
        {"light vertical", &light, QStyle::SP_ToolBarVerticalExtensionButton, Qt::LeftToRight, Qt::DownArrow, true},
        {"dark horizontal", &dark, QStyle::SP_ToolBarHorizontalExtensionButton, Qt::LeftToRight, Qt::RightArrow, false},
        {"dark vertical right to left", &dark, QStyle::SP_ToolBarVerticalExtensionButton, Qt::RightToLeft,
         Qt::DownArrow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QStyleOption option;
        option.direction = c.Direction;
        // The layout direction is passed through the option. Only the horizontal chevron flips in
        // right-to-left; the vertical one keeps pointing down.
        const QIcon icon = c.Style->standardIcon(c.Pixmap, &option);
        const QImage image = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(16, 16));
        const int middle = Reach(image, c.Arrow, 7, 8);
        EXPECT_GT(middle, 8) << "the tips lie past the middle";
        EXPECT_LT(Reach(image, c.Arrow, 0, 4), middle - 1);
        EXPECT_LT(Reach(image, c.Arrow, 11, 15), middle - 1);
        // The grey level is taken from the first pixel at the highest alpha, so the fringe cannot
        // sway the ink-colour check.
        int inkGrey = -1, opaque = 0;
        for (int y = 0; y < 16; y++) {
            for (int x = 0; x < 16; x++) {
                const QRgb pixel = image.pixel(x, y);
                // The comma operator sets both values only when a new, higher alpha is found.
                if (qAlpha(pixel) > opaque) opaque = qAlpha(pixel), inkGrey = qGray(pixel);
            }
        }
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "a clear background";
        EXPECT_TRUE(c.DarkInk ? inkGrey < 100 : inkGrey > 150) << inkGrey;
        // A disabled icon is judged fainter when its most opaque pixel has lower alpha than the
        // enabled one.
        const QImage disabled = icon.pixmap(16, 16, QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
        int disabledOpaque = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) disabledOpaque = std::max(disabledOpaque, qAlpha(disabled.pixel(x, y)));
        EXPECT_LT(disabledOpaque, opaque);
    }
}

// The value comes from the user's own key of the machine's registry, as the program reads it.
TEST_F(DarkModeTest, TheUsersRegistryValueDecides) {
    // The simulated machine must outlive the process, so the process sits in an inner block that
    // ends before Shutdown.
    sim::Machine machine;
    {
        sim::UserProcess process("memgui.exe", sim::UserIdentity{"carol", false, 2, {0x7120, 0}});
        // Each read runs inside the simulated process, so TPlatformOSUtil sees that user's
        // registry hive.
        auto ask = [&] {
            bool dark = false;
            process.Run([&] { dark = TPlatformOSUtil().IsDarkTheme(); });
            return dark;
        };
        // The key is created if it is missing, and then the value is written as a REG_DWORD.
        auto setValue = [&](DWORD value) {
            process.Run([&] {
                HKEY key = nullptr;
                ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                                          nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                          ERROR_SUCCESS);
                ASSERT_EQ(RegSetValueExW(key, u"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                                         sizeof(value)),
                          ERROR_SUCCESS);
                RegCloseKey(key);
            });
        };
        TWindowsVersion version{};
        // The reported version must be read inside the process, since that is where the simulated
        // system answers. Build 19045 puts the dark mode within reach.
        process.Run([&] { version = ReportedWindowsVersion(); });
        EXPECT_EQ(version.Build, 19045u);
        TDarkMode dark(ask, version);
        QDialog form;
        form.show();
        // Before any value is written, an absent AppsUseLightTheme must count as light.
        EXPECT_FALSE(dark.Applied()) << "no value: light";
        form.hide();
        // A value of 0 means apps are not using the light theme, so the next showing turns dark.
        // Each change is made while the form is hidden, so that the next show triggers a new read.
        setValue(0);
        form.show();
        EXPECT_TRUE(dark.Applied());
        form.hide();
        // A value of 1 asks for light again, and the next showing has to switch back.
        setValue(1);
        form.show();
        EXPECT_FALSE(dark.Applied());
    }
    // Shutdown comes after the inner block has closed, so no process is left running at that
    // point.
    machine.Shutdown();
}

} // namespace
