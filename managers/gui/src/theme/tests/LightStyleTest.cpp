// The light style paints tool bars and header sections in strips: the pictures must be Fusion's own, pixel
// for pixel, at every width (one strip, exactly one, one pixel more, many), for each position of a header
// section in its row, pressed or not, and for a tool bar along and across.
#include "LightStyle.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

const QColor kCanvas(255, 0, 255);

QImage Painted(QSize size, const std::function<void(QPainter&)>& paint) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(kCanvas);
    QPainter painter(&image);
    paint(painter);
    return image;
}

// The first pixel where the two pictures differ, or empty.
std::string FirstDifference(const QImage& a, const QImage& b) {
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(a.pixel(x, y)) +
                       " against " + std::to_string(b.pixel(x, y));
    return {};
}

class LightStyleTest : public ::testing::Test {
protected:
    // Paints the element with both styles into a canvas a few pixels larger than it, offset from the corner.
    void ExpectFusionPixels(QStyle::ControlElement element, QStyleOption& option, QSize size) {
        option.rect = QRect(QPoint(3, 2), size);
        option.palette = QApplication::palette();
        const QSize canvas = size + QSize(6, 4);
        const QImage fusion = Painted(canvas, [&](QPainter& p) { Fusion->drawControl(element, &option, &p); });
        const QImage light = Painted(canvas, [&](QPainter& p) { Light.drawControl(element, &option, &p); });
        ASSERT_NE(fusion, Painted(canvas, [](QPainter&) {})) << "Fusion painted nothing";
        EXPECT_EQ(FirstDifference(light, fusion), "");
    }

    std::unique_ptr<QStyle> Fusion{QStyleFactory::create(QStringLiteral("Fusion"))};
    TLightStyle Light;
};

const int kLengths[] = {40, TLightStyle::kStrip, TLightStyle::kStrip + 1, 130, 700};

TEST_F(LightStyleTest, ToolBarIsFusionsAtEveryLength) {
    const struct {
        const char* Name;
        Qt::ToolBarArea Area;
        QStyleOptionToolBar::ToolBarPosition Line;
        bool Horizontal;
    } cases[] = {
        {"top, only line", Qt::TopToolBarArea, QStyleOptionToolBar::OnlyOne, true},
        {"top, first line", Qt::TopToolBarArea, QStyleOptionToolBar::Beginning, true},
        {"bottom, only line", Qt::BottomToolBarArea, QStyleOptionToolBar::OnlyOne, true},
        {"left, only line", Qt::LeftToolBarArea, QStyleOptionToolBar::OnlyOne, false},
        {"right, last line", Qt::RightToolBarArea, QStyleOptionToolBar::End, false},
    };
    for (const auto& c : cases) {
        for (int length : kLengths) {
            SCOPED_TRACE(std::string(c.Name) + ", length " + std::to_string(length));
            QStyleOptionToolBar option;
            option.toolBarArea = c.Area;
            option.positionOfLine = c.Line;
            option.state = QStyle::State_Enabled | (c.Horizontal ? QStyle::State_Horizontal : QStyle::State_None);
            ExpectFusionPixels(QStyle::CE_ToolBar, option, c.Horizontal ? QSize(length, 44) : QSize(44, length));
        }
    }
}

TEST_F(LightStyleTest, HeaderSectionIsFusionsAtEveryWidth) {
    const QStyleOptionHeader::SectionPosition positions[] = {QStyleOptionHeader::Beginning, QStyleOptionHeader::Middle,
                                                             QStyleOptionHeader::End,
                                                             QStyleOptionHeader::OnlyOneSection};
    const QStyle::State states[] = {QStyle::State_Raised, QStyle::State_Sunken | QStyle::State_MouseOver};
    for (QStyleOptionHeader::SectionPosition position : positions) {
        for (QStyle::State state : states) {
            for (int width : kLengths) {
                SCOPED_TRACE("position " + std::to_string(position) + ", state " + std::to_string(int(state)) +
                             ", width " + std::to_string(width));
                QStyleOptionHeaderV2 option;
                option.orientation = Qt::Horizontal;
                option.position = position;
                option.state = QStyle::State_Enabled | QStyle::State_Horizontal | state;
                option.text = QStringLiteral("Size (MB)");
                ExpectFusionPixels(QStyle::CE_HeaderSection, option, QSize(width, 32));
                // A whole header with its label, as the header view paints it.
                ExpectFusionPixels(QStyle::CE_Header, option, QSize(width, 32));
            }
        }
    }
}

} // namespace
