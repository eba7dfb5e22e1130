// Exceptions never cross Qt's event loop: the application's handler gets each one thrown in an event, a silent
// abort reaches nobody, and the loop goes on. The application starts in a style whose tool bars need no
// picture file.
#include "Application.h"
#include "SilentAbort.h"
#include "ToolBarExtensionIcon.h"

#include "core/VolumeError.h"

#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct ThrownCase {
    const char* name;
    void (*raise)();
    std::vector<std::string> expected;
};

const ThrownCase kCases[] = {
    {"runtime error",
     [] { throw std::runtime_error("Path not found: C:\\ProgramData"); },
     {"Path not found: C:\\ProgramData"}},
    {"volume error", [] { throw EVolumeError::CreateFmt("Unable to mount volume"); }, {"Unable to mount volume"}},
    {"silent abort", [] { throw ESilentAbort("Cancelled"); }, {}},
    {"not an exception class", [] { throw 42; }, {"Unknown error"}},
};

TEST(ApplicationExceptions, EachThrownInAnEventReachesTheHandlerAndTheLoopGoesOn) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> shown;
        App()->SetExceptionHandler([&](const std::exception& e) { shown.push_back(e.what()); });
        bool later = false;
        QTimer::singleShot(0, App(), c.raise);
        QTimer::singleShot(0, App(), [&] { later = true; });
        QTimer::singleShot(0, App(), [] { QCoreApplication::exit(0); });
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_EQ(shown, c.expected);
        EXPECT_TRUE(later);
    }
    App()->SetExceptionHandler({});
}

TEST(ApplicationExceptions, AHandlerThatFailsDoesNotEndTheProgram) {
    App()->SetExceptionHandler([](const std::exception&) { throw std::runtime_error("box failed"); });
    QTimer::singleShot(0, App(), [] { throw std::runtime_error("first"); });
    QTimer::singleShot(0, App(), [] { QCoreApplication::exit(3); });
    EXPECT_EQ(QCoreApplication::exec(), 3);
    App()->SetExceptionHandler({});
}

// A tool bar built as the program starts takes the chevron drawn in code, not Fusion's picture, whose reading
// loads the image plugins.
TEST(ApplicationStyle, AToolBarTakesTheDrawnChevron) {
    QToolBar bar;
    const auto* button = bar.findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    ASSERT_NE(button, nullptr);
    const auto drawn = ToolBarExtensionIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, &bar,
                                            QApplication::style()->standardPalette().color(QPalette::ButtonText));
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(button->icon().pixmap(16, 16).toImage(), drawn->pixmap(16, 16).toImage());
}

} // namespace
