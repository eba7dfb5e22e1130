#pragma once
// The dark theme's fixed colours: 32 entries indexed by the Windows system-colour index, the application
// palette built from them, and the few colours the windows take by name.
#include <QColor>
#include <QPalette>

// System-colour indexes, as Windows numbers them.
namespace SysColorIndex {
inline constexpr int ScrollBar = 0, Background = 1, ActiveCaption = 2, InactiveCaption = 3, Menu = 4, Window = 5,
                     WindowFrame = 6, MenuText = 7, WindowText = 8, CaptionText = 9, ActiveBorder = 10,
                     InactiveBorder = 11, AppWorkspace = 12, Highlight = 13, HighlightText = 14, BtnFace = 15,
                     BtnShadow = 16, GrayText = 17, BtnText = 18, InactiveCaptionText = 19, BtnHighlight = 20,
                     DkShadow3D = 21, Light3D = 22, InfoText = 23, InfoBk = 24, HotLight = 26,
                     GradientActiveCaption = 27, GradientInactiveCaption = 28, MenuHilight = 29, MenuBar = 30;
inline constexpr int Count = 32;
} // namespace SysColorIndex

// The dark palette's entry of a system-colour index; black for an index outside 0 to 31.
QColor DarkSysColor(int index);

// The application palette of the dark theme: windows and buttons BTNFACE with BTNTEXT, edits and lists
// WINDOW with WINDOWTEXT, the bevel shades, the highlight, light tool tips, and GRAYTEXT for disabled text.
QPalette DarkApplicationPalette();

// The colours the disk list's usage gauges take in the dark theme.
QColor DarkWindowColor();
QColor DarkWindowTextColor();

// The background of menus and menu bars.
QColor DarkMenuColor();

// The colour of link labels on the dark and on the light theme.
QColor DarkLinkColor();
QColor LightLinkColor();
