// Entry point of the graphical manager's test programs: the application object on Qt's offscreen platform
// (no display needed), at scale 1 with a fixed font, so that what a test grabs is drawn the same on every run.
#include "Application.h"

#include <sim/Verifier.h>

#include <QFont>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_SCALE_FACTOR", "1", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    sim::SetReportHandler([](const std::string& text) { ADD_FAILURE() << "machine: " << text; });
    return RUN_ALL_TESTS();
}
