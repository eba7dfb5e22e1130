#pragma once
// A bar gauge that draws itself into its own image: four fill directions, a solid or a two- or three-colour
// gradient fill (green, yellow, red by default, so a fuller bar turns from green to red) or a tiled
// texture, a two-colour frame and a centred text with the value or its percentage. The disk list paints it
// into its usage column.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include <cstdint>

enum class TGaugeOrientation : uint8_t { goLeftToRight, goRightToLeft, goBottomToTop, goTopToBottom };
enum class TGaugeFillStyle : uint8_t { gfSolid, gfTwoColors, gfThreeColors };

class TGaugeGraph {
public:
    TGaugeGraph();

    QColor BackColor;          // the unfilled part; default: the button face of the palette
    QColor TextColor{0, 0, 0}; // the text
    uint64_t Position = 0;     // the current value
    QImage Texture;            // when not null, tiled as the fill instead of the fill style
    uint64_t Min = 0;          // the value of an empty bar
    uint64_t Max = 100;        // the value of a full bar
    TGaugeOrientation Orientation = TGaugeOrientation::goLeftToRight; // where the fill starts
    bool ShowText = true;
    QString Suffix; // after the number
    QString Prefix; // before the number
    TGaugeFillStyle FillStyle = TGaugeFillStyle::gfThreeColors;
    QColor Color1{0, 128, 0};     // at the edge where the fill starts
    QColor Color2{255, 255, 0};   // end of a two-colour fill, middle of a three-colour fill
    QColor Color3{255, 0, 0};     // end of a three-colour fill
    bool ShowPercent = false;     // the number is round(Position / Max x 100) instead of Position
    bool TransparentBack = false; // the unfilled part is transparent instead of BackColor
    bool Border = true;           // a one-pixel frame
    QColor BorderColor1;          // top and left edges; default: the button face
    QColor BorderColor2;          // bottom and right edges; default: the button face
    QFont Font;                   // the text's font; default: the application's

    // The image's size in pixels; its contents are undefined until the next Draw.
    void SetSize(int width, int height);
    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }

    // Paints the bar, then the frame (Border), then the text (ShowText) at the current size.
    void Draw();
    const QImage& Image() const { return FImage; }

    // The text drawn: Prefix, the number, Suffix.
    QString Text() const;
    // The filled length along the direction for a length of `length` pixels.
    int FilledLength(int length) const;

private:
    void DrawBar();
    void DrawGradient(QImage& target) const;
    void DrawFrame();
    void DrawText();

    QImage FImage;
    QImage FBuffer;
};
