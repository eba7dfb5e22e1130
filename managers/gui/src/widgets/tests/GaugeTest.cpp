// The gauge's pixels: the filled length in the four directions, the gradients, the texture, the frame and
// the text; and a strip of gauges compared with its stored picture.
#include "Gauge.h"
#include "ScreenshotCompare.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace {

// These colours are distinct, so a pixel tells apart the bar, the background and each frame edge.
const QColor kFill(0, 128, 0);
const QColor kBack(255, 255, 255);
const QColor kFrame1(10, 20, 30);
const QColor kFrame2(200, 100, 50);

// Pixels are compared as QColor with alpha included.
QColor At(const QImage& image, int x, int y) { return QColor::fromRgba(image.pixel(x, y)); }

// A solid gauge without text in easily told colours.
TGaugeGraph SolidGauge(int width, int height) {
    TGaugeGraph gauge;
    gauge.FillStyle = TGaugeFillStyle::gfSolid;
    gauge.Color1 = kFill;
    gauge.BackColor = kBack;
    gauge.BorderColor1 = kFrame1;
    gauge.BorderColor2 = kFrame2;
    gauge.ShowText = false;
    // The size is set here, but the tests still call Draw before reading pixels, since the image
    // is undefined until then.
    gauge.SetSize(width, height);
    return gauge;
}

TEST(GaugeTest, FilledPartStartsAtTheEdgeOfItsDirection) {
    using O = TGaugeOrientation;
    struct Case {
        const char* name;
        O orientation;
        int width, height;
        bool border;
        uint64_t min, max, position;
        int filledFirst, filledLast; // along the direction, in pixels; first > last: nothing filled
    };
    constexpr uint64_t kTop = UINT64_MAX;
    // Traced with a frame: width 102 gives length 100, inside x 1 to 100. Width 103 gives 101 x 50
    // / 100 = 50.5, rounded to 50. Width 7 gives length 5, so 2.5 goes to 2 and 3.5 goes to 4. The
    // whole range puts 2^63 of 2^64 - 1 on 100 pixels, just over 50, so 50. Above Max overflows
    // the length and fills everything.
    const Case cases[] = {
        {"half, left to right", O::goLeftToRight, 102, 6, true, 0, 100, 50, 1, 50},
        {"half, right to left", O::goRightToLeft, 102, 6, true, 0, 100, 50, 51, 100},
        {"half, bottom to top", O::goBottomToTop, 6, 102, true, 0, 100, 50, 51, 100},
        {"half, top to bottom", O::goTopToBottom, 6, 102, true, 0, 100, 50, 1, 50},
        {"without a frame", O::goLeftToRight, 100, 6, false, 0, 100, 25, 0, 24},
        {"range not from 0", O::goLeftToRight, 102, 6, true, 10, 110, 60, 1, 50},
        {"at Min", O::goLeftToRight, 102, 6, true, 20, 100, 20, 1, 0},
        {"below Min", O::goLeftToRight, 102, 6, true, 20, 100, 5, 1, 0},
        {"at Max", O::goLeftToRight, 102, 6, true, 0, 100, 100, 1, 100},
        {"above Max", O::goRightToLeft, 102, 6, true, 0, 100, 150, 1, 100},
        {"Min equals Max", O::goLeftToRight, 102, 6, true, 100, 100, 200, 1, 0},
        {"50.5 rounds to the even 50", O::goLeftToRight, 103, 6, true, 0, 100, 50, 1, 50},
        {"2.5 rounds to the even 2", O::goLeftToRight, 7, 6, true, 0, 100, 50, 1, 2},
        {"3.5 rounds to the even 4", O::goLeftToRight, 7, 6, true, 0, 100, 70, 1, 4},
        {"whole 64-bit range", O::goLeftToRight, 102, 6, true, 0, kTop, kTop / 2 + 1, 1, 50},
        {"range above 2^63", O::goLeftToRight, 102, 6, true, kTop - 100, kTop, kTop - 75, 1, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGaugeGraph gauge = SolidGauge(c.width, c.height);
        gauge.Orientation = c.orientation;
        gauge.Border = c.border;
        gauge.Min = c.min;
        gauge.Max = c.max;
        gauge.Position = c.position;
        gauge.Draw();
        const bool horizontal = c.orientation == O::goLeftToRight || c.orientation == O::goRightToLeft;
        const int b = c.border ? 1 : 0;
        const int length = (horizontal ? c.width : c.height) - 2 * b;
        // Pixels are sampled along the middle of the thickness, away from the frame.
        const int across = (horizontal ? c.height : c.width) / 2;
        // Only the pixels inside the frame are checked, counted from the left or top. This is why
        // the right-to-left and bottom-to-top halves are filled at 51 to 100.
        for (int along = b; along < b + length; along++) {
            const bool filled = along >= c.filledFirst && along <= c.filledLast;
            const QColor color = horizontal ? At(gauge.Image(), along, across) : At(gauge.Image(), across, along);
            ASSERT_EQ(color, filled ? kFill : kBack) << "at " << along;
        }
    }
}

TEST(GaugeTest, UnfilledPartMayBeTransparent) {
    // The gauge is 12 by 4 with a frame, so its length is 10, and half of it is filled at x 1 to
    // 5. That leaves x 6 to 10, which must be fully transparent instead of BackColor.
    TGaugeGraph gauge = SolidGauge(12, 4);
    gauge.TransparentBack = true;
    gauge.Position = 50;
    gauge.Draw();
    EXPECT_EQ(At(gauge.Image(), 5, 2), kFill);
    EXPECT_EQ(qAlpha(gauge.Image().pixel(6, 2)), 0);
    EXPECT_EQ(qAlpha(gauge.Image().pixel(10, 2)), 0);
}

TEST(GaugeTest, FrameIsDrawnAsTheSystemDrawsItsTwoStrokes) {
    TGaugeGraph gauge = SolidGauge(6, 4);
    // The bar is full, so every inner pixel is the fill and the frame supplies the only other
    // colours.
    gauge.Position = 100;
    gauge.Draw();
    const QImage& image = gauge.Image();
    // Rows from the top: 1 is the first colour, 2 the second, . the bar.
    const char* const expected[] = {"111111", "1....2", "1....2", "122222"};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++) {
            const char kind = expected[y][x];
            EXPECT_EQ(At(image, x, y), kind == '1' ? kFrame1 : kind == '2' ? kFrame2 : kFill) << x << "," << y;
        }
}

TEST(GaugeTest, NarrowGaugeWithAFrameShowsOnlyTheFrame) {
    // Widths 0 to 2 leave no length inside the frame, so DrawBar stops before painting an unfilled
    // part. Width 0 is a null image, so nothing is drawn or checked.
    for (int width : {0, 1, 2}) {
        SCOPED_TRACE(width);
        TGaugeGraph gauge = SolidGauge(width, 5);
        gauge.Position = 50;
        gauge.Draw();
        // Column 0 is the left edge. At width 2, column 1 is the right edge below the top row.
        for (int x = 0; x < width; x++) EXPECT_EQ(At(gauge.Image(), x, 2), x == 0 ? kFrame1 : kFrame2);
    }
}

// The colours of the lines along a gauge of 11 pixels without a frame, full, from its left or top.
TEST(GaugeTest, GradientLinesInterpolateEachChannel) {
    using O = TGaugeOrientation;
    struct Case {
        const char* name;
        O orientation;
        TGaugeFillStyle style;
        QColor c1, c2, c3;
        std::vector<std::pair<int, QColor>> lines; // position from the left or top, colour
    };
    const QColor green(0, 128, 0), yellow(255, 255, 0), red(255, 0, 0);
    const Case cases[] = {
        {"three colours, left to right",
         O::goLeftToRight,
         TGaugeFillStyle::gfThreeColors,
         green,
         yellow,
         red,
         // first half: 5 lines green to yellow; then 6 lines yellow to red
         {{0, green}, {1, QColor(64, 160, 0)}, {4, yellow}, {5, yellow}, {6, QColor(255, 204, 0)}, {10, red}}},
        {"three colours, bottom to top",
         O::goBottomToTop,
         TGaugeFillStyle::gfThreeColors,
         green,
         yellow,
         red,
         {{0, red}, {4, yellow}, {5, yellow}, {10, green}}},
        {"three colours, top to bottom",
         O::goTopToBottom,
         TGaugeFillStyle::gfThreeColors,
         green,
         yellow,
         red,
         {{0, green}, {10, red}}},
        {"two colours, right to left",
         O::goRightToLeft,
         TGaugeFillStyle::gfTwoColors,
         green,
         yellow,
         red,
         {{0, yellow}, {5, QColor(127, 191, 0)}, {10, green}}},
        // (k - 1) x (end - start) / (n - 1) of exactly one half rounds away from zero, upwards and downwards
        {"halves away from zero",
         O::goLeftToRight,
         TGaugeFillStyle::gfTwoColors,
         QColor(0, 10, 7),
         QColor(1, 9, 7),
         red,
         {{0, QColor(0, 10, 7)}, {4, QColor(0, 10, 7)}, {5, QColor(1, 9, 7)}, {10, QColor(1, 9, 7)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool horizontal = c.orientation == O::goLeftToRight || c.orientation == O::goRightToLeft;
        // The gauge is 3 pixels across and every one is checked, so each line must fill the whole
        // thickness.
        TGaugeGraph gauge = SolidGauge(horizontal ? 11 : 3, horizontal ? 3 : 11);
        gauge.Border = false;
        gauge.Orientation = c.orientation;
        gauge.FillStyle = c.style;
        gauge.Color1 = c.c1;
        gauge.Color2 = c.c2;
        gauge.Color3 = c.c3;
        // Position 100 of the default Max 100 leaves no unfilled part over the gradient.
        gauge.Position = 100;
        gauge.Draw();
        for (const auto& [at, color] : c.lines)
            for (int across = 0; across < 3; across++)
                EXPECT_EQ(horizontal ? At(gauge.Image(), at, across) : At(gauge.Image(), across, at), color)
                    << "line " << at;
    }
}

TEST(GaugeTest, TextureIsTiledFromTheTopLeftInsteadOfTheFillStyle) {
    // Each texture pixel has its own colour, so a tile shifted by one pixel fails the test.
    QImage texture(4, 3, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) texture.setPixelColor(x, y, QColor(x * 60, y * 100, 17));
    TGaugeGraph gauge = SolidGauge(10, 10);
    // A gradient style is set to show that the texture takes precedence over it.
    gauge.FillStyle = TGaugeFillStyle::gfThreeColors;
    gauge.Texture = texture;
    gauge.Border = false;
    gauge.Position = 100;
    gauge.Draw();
    // A 10 by 10 image holds two and a half tiles across and three and a third down, with the
    // tiles starting at the top-left corner.
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++)
            ASSERT_EQ(At(gauge.Image(), x, y), texture.pixelColor(x % 4, y % 3)) << x << "," << y;
}

TEST(GaugeTest, TextIsTheValueOrItsPercentageBetweenPrefixAndSuffix) {
    struct Case {
        uint64_t min, max, position;
        bool percent;
        const char* expected;
    };
    // Percentages are Position x 100 / Max: 3 of 4 is 75 whatever Min is, and 37.5 rounds to the
    // even 38. UINT64_MAX of UINT64_MAX stays exact in 128 bits and gives 100.
    const Case cases[] = {
        {0, 100, 42, false, "Used 42 of 100"},  {0, 4, 3, true, "Used 75 of 100"},
        {2, 4, 3, true, "Used 75 of 100"},                                        // Min is not taken into account
        {0, 8, 1, true, "Used 12 of 100"},                                        // 12.5: halves to the even one
        {0, 8, 3, true, "Used 38 of 100"},                                        // 37.5
        {0, 100, 250, true, "Used 250 of 100"}, {0, 0, 0, true, "Used 0 of 100"}, // no range: no division
        {0, 0, 7, true, "Used 100 of 100"},     {0, UINT64_MAX, UINT64_MAX, true, "Used 100 of 100"},
    };
    for (const Case& c : cases) {
        // Text needs no image, so this gauge is never sized.
        TGaugeGraph gauge;
        gauge.Prefix = QStringLiteral("Used ");
        gauge.Suffix = QStringLiteral(" of 100");
        gauge.Min = c.min;
        gauge.Max = c.max;
        gauge.Position = c.position;
        gauge.ShowPercent = c.percent;
        EXPECT_EQ(gauge.Text().toStdString(), c.expected);
    }
}

// The dark pixels' box in an image.
QRect InkBox(const QImage& image) {
    // A default QRect is null, and uniting a null rect with another gives the other, so the first
    // dark pixel starts the box.
    QRect box;
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            if (qGray(image.pixel(x, y)) < 128) box |= QRect(x, y, 1, 1);
    return box;
}

TEST(GaugeTest, TextIsCentredInTheTextColour) {
    TGaugeGraph gauge = SolidGauge(120, 24);
    // The fill and the background are both white and there is no frame, so only the default black
    // text is dark.
    gauge.Color1 = kBack;
    gauge.Border = false;
    gauge.Suffix = QStringLiteral("%");
    gauge.Position = 88;
    gauge.ShowText = true;
    gauge.Draw();
    const QRect box = InkBox(gauge.Image());
    ASSERT_FALSE(box.isEmpty());
    // The tolerances allow for the integer halving of the text's size and for glyphs that do not
    // fill the font's full height.
    EXPECT_NEAR(box.center().x(), 60, 2);
    EXPECT_NEAR(box.center().y(), 12, 3);
    // A second Draw repaints the whole bar, so the earlier text must be gone.
    gauge.ShowText = false;
    gauge.Draw();
    EXPECT_TRUE(InkBox(gauge.Image()).isEmpty());
}

TEST(GaugeTest, GaugesLookAsStored) {
    struct Sample {
        TGaugeOrientation orientation;
        TGaugeFillStyle style;
        uint64_t position;
        QRect at;
    };
    // Horizontal gauges are stacked at the left and two vertical ones stand at the right of a 226
    // by 100 strip.
    const Sample samples[] = {
        {TGaugeOrientation::goLeftToRight, TGaugeFillStyle::gfThreeColors, 30, QRect(4, 4, 160, 20)},
        {TGaugeOrientation::goLeftToRight, TGaugeFillStyle::gfThreeColors, 88, QRect(4, 28, 160, 20)},
        {TGaugeOrientation::goRightToLeft, TGaugeFillStyle::gfTwoColors, 60, QRect(4, 52, 160, 20)},
        {TGaugeOrientation::goLeftToRight, TGaugeFillStyle::gfSolid, 100, QRect(4, 76, 160, 20)},
        {TGaugeOrientation::goBottomToTop, TGaugeFillStyle::gfThreeColors, 70, QRect(170, 4, 24, 92)},
        {TGaugeOrientation::goTopToBottom, TGaugeFillStyle::gfTwoColors, 40, QRect(198, 4, 24, 92)},
    };
    QImage strip(226, 100, QImage::Format_ARGB32_Premultiplied);
    strip.fill(QColor(255, 255, 255));
    QPainter painter(&strip);
    for (const Sample& s : samples) {
        TGaugeGraph gauge;
        // The colours the disk list gives its gauges.
        gauge.Color1 = QColor(0x71, 0xCE, 0x24);
        gauge.Color2 = QColor(0xFF, 0xCC, 0x00);
        gauge.Color3 = QColor(0xFF, 0x48, 0x00);
        // The background and frame colours are fixed, so these parts of the picture do not depend
        // on the palette.
        gauge.BackColor = QColor(240, 240, 240);
        gauge.BorderColor1 = QColor(160, 160, 160);
        gauge.BorderColor2 = QColor(255, 255, 255);
        gauge.Suffix = QStringLiteral("%");
        gauge.Orientation = s.orientation;
        gauge.FillStyle = s.style;
        gauge.Position = s.position;
        // Each gauge is sized to its place in the strip and drawn at that place's top-left corner.
        gauge.SetSize(s.at.width(), s.at.height());
        gauge.Draw();
        painter.drawImage(s.at.topLeft(), gauge.Image());
    }
    // The painter is ended before the strip is compared.
    painter.end();
    EXPECT_TRUE(guitest::MatchesStoredPicture(strip, QStringLiteral("gauges")));
}

} // namespace
