#pragma once
// The check-box and radio-button glyphs drawn on the dark background, in five sizes, and which one a box of
// a given size and state shows.
#include <QImage>

#include <optional>

enum class EGlyph { CheckOn, CheckOff, RadioOn, RadioOff };

// The largest of 16, 20, 24, 28 and 32 pixels that fits both sides; 16 when none does.
int GlyphSize(int width, int height);

// The glyph at one of the five sizes (ARGB, transparent around the box).
QImage GlyphImage(EGlyph glyph, int size);

// Every pixel turned grey, 0.2125 red + 0.7154 green + 0.0721 blue rounded, its alpha kept.
QImage GreyedGlyph(const QImage& image);

// Theme states of the two button parts: check box 1-4 unchecked, 5-8 checked, 9-12 mixed, and radio button
// 1-4 empty, 5-8 selected; within each group normal, hot, pressed, disabled.
inline constexpr int kButtonNormal = 0, kButtonHot = 1, kButtonPressed = 2, kButtonDisabled = 3;
int CheckBoxState(bool checked, bool mixed, int condition);
int RadioButtonState(bool selected, int condition);

// What a state shows: a pressed box shows the state it will take; a mixed box shows the empty glyph (with
// the style's mixed mark over it); anything else nothing.
std::optional<EGlyph> CheckBoxGlyph(int state);
std::optional<EGlyph> RadioButtonGlyph(int state);
// The disabled states, whose glyph is greyed.
bool GlyphGreyed(int state);
