/*
 * Holds the dark theme's colours as RGB triples indexed by system-colour index and turns them into
 * Qt colours. DarkSysColor is the one lookup into the table. DarkApplicationPalette maps Qt
 * palette roles onto table entries through it and then overrides the disabled group; the remaining
 * functions return either a table entry or a fixed colour.
 */
#include "DarkPalette.h"

namespace {

// One table entry; DarkSysColor builds a QColor from it on each call.
struct Rgb {
    int R, G, B;
};

// Entries 27 and 28 are the system's own gradient-caption colours; the Win32 layer has no GetSysColor, so
// they hold Windows' default values. 25 has no system colour.
constexpr Rgb kDarkPalette[SysColorIndex::Count] = {
    {53, 53, 53},    {53, 53, 53},    {42, 130, 218},  {53, 53, 53},    {42, 42, 42},    {42, 42, 42},
    {20, 20, 20},    {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {53, 53, 53},    {53, 53, 53},
    {53, 53, 53},    {42, 130, 218},  {255, 255, 255}, {53, 53, 53},    {35, 35, 35},    {160, 160, 160},
    {255, 255, 255}, {255, 255, 255}, {66, 66, 66},    {20, 20, 20},    {40, 40, 40},    {53, 53, 53},
    {255, 255, 255}, {0, 0, 0},       {66, 66, 66},    {185, 209, 234}, {215, 228, 242}, {42, 130, 218},
    {42, 42, 42},    {53, 53, 53},
};

} // namespace

QColor DarkSysColor(int index) {
    // The bounds test guards the table read below, so index 32 or -1 gives black instead of
    // reading outside the 32 entries.
    if (index < 0 || index >= SysColorIndex::Count) return QColor(0, 0, 0);
    const Rgb& c = kDarkPalette[index];
    return QColor(c.R, c.G, c.B);
}

QPalette DarkApplicationPalette() {
    using namespace SysColorIndex;
    QPalette palette;
    const struct {
        QPalette::ColorRole Role;
        int Index;
    } roles[] = {
        {QPalette::Window, BtnFace},     {QPalette::WindowText, BtnText},   {QPalette::Button, BtnFace},
        {QPalette::ButtonText, BtnText}, {QPalette::Base, Window},          {QPalette::AlternateBase, BtnFace},
        {QPalette::Text, WindowText},    {QPalette::BrightText, BtnText},   {QPalette::Light, BtnHighlight},
        {QPalette::Midlight, Light3D},   {QPalette::Mid, BtnShadow},        {QPalette::Dark, BtnShadow},
        {QPalette::Shadow, DkShadow3D},  {QPalette::Highlight, Highlight},  {QPalette::HighlightedText, HighlightText},
        {QPalette::ToolTipBase, InfoBk}, {QPalette::ToolTipText, InfoText}, {QPalette::PlaceholderText, GrayText},
    };
    // QPalette::setColor without a group sets the role in every colour group, so the disabled
    // overrides below must come after this loop or it would overwrite them.
    for (const auto& r : roles) palette.setColor(r.Role, DarkSysColor(r.Index));
    palette.setColor(QPalette::Link, DarkLinkColor());
    palette.setColor(QPalette::LinkVisited, DarkLinkColor());
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, DarkSysColor(GrayText));
    // A disabled selection keeps its text readable on the window colour rather than on the blue.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, DarkSysColor(BtnShadow));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, DarkSysColor(GrayText));
    return palette;
}

// Entries 5 and 8 of the table, the same ones the palette's Base and Text roles use.
QColor DarkWindowColor() { return DarkSysColor(SysColorIndex::Window); }

QColor DarkWindowTextColor() { return DarkSysColor(SysColorIndex::WindowText); }

QColor DarkMenuColor() { return QColor(45, 45, 45); }

QColor DarkLinkColor() { return QColor(135, 206, 250); }

QColor LightLinkColor() { return QColor(65, 105, 225); }
