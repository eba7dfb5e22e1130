// The main window as drawn on Qt's offscreen platform (scale 1, DejaVu Sans 12 px), compared with the stored
// pictures in screenshots/: tool bar, menu bar, the empty disk list's header and the status line, in English
// and in German, and dark in English with its first menu open. A pixel differs when one of its channels is off
// by more than 48; up to 1% of the pixels may differ (anti-aliasing of another FreeType build), and the sizes
// must match exactly.
// MEMGUI_UPDATE_SCREENSHOTS=1 writes the pictures anew into the source tree.
#include "DarkShot.h"
#include "MainViewFakes.h"

#include "core/Lang.h"

#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>

#include <cstdlib>

namespace guitest {
namespace {

constexpr int kChannelTolerance = 48;
constexpr double kMostDifferingShare = 0.01;

double DifferingShare(const QImage& a, const QImage& b) {
    QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    qint64 differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int column = 0; column < x.width(); ++column) {
            if (std::abs(qRed(p[column]) - qRed(q[column])) > kChannelTolerance ||
                std::abs(qGreen(p[column]) - qGreen(q[column])) > kChannelTolerance ||
                std::abs(qBlue(p[column]) - qBlue(q[column])) > kChannelTolerance)
                ++differing;
        }
    }
    return double(differing) / (double(x.width()) * x.height());
}

void CompareWithStored(const QImage& grabbed, const QString& name) {
    QString stored = QStringLiteral(SCREENSHOT_FOLDER "/") + name;
    QString written = QDir::current().filePath(name);
    grabbed.save(written);
    if (std::getenv("MEMGUI_UPDATE_SCREENSHOTS")) {
        ASSERT_TRUE(grabbed.save(stored));
        return;
    }
    QImage expected(stored);
    ASSERT_FALSE(expected.isNull()) << "no stored picture " << stored.toStdString() << "; this run's is "
                                    << written.toStdString();
    ASSERT_EQ(grabbed.size(), expected.size()) << "this run's picture: " << written.toStdString();
    EXPECT_LE(DifferingShare(grabbed, expected), kMostDifferingShare)
        << "this run's picture: " << written.toStdString();
}

class MainViewScreenshot : public MainViewTest {};

TEST_F(MainViewScreenshot, TheMainWindowLooksAsStored) {
    struct Case {
        const char16_t* language;
        const char* file;
    } cases[] = {{u"English", "main-window-en.png"}, {u"German", "main-window-de.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        lang::Lang().SetLanguage(c.language);
        TRecordingMainView view;
        view.Counters = TEngineCounters{0, 0, 3ull << 20, 5ull << 20};
        view.FreeMemory = 6442450944; // 6 GiB
        view.FormCreate();
        view.show();
        view.tmMainTimer();
        CompareWithStored(view.grab().toImage(), QString::fromLatin1(c.file));
    }
    lang::Lang().SetLanguage(u"English");
}

// Dark, the window has no light area; its menu opened is dark too.
TEST_F(MainViewScreenshot, TheDarkMainWindowLooksAsStored) {
    TDarkScope dark;
    TRecordingMainView view;
    view.Counters = TEngineCounters{0, 0, 3ull << 20, 5ull << 20};
    view.FreeMemory = 6442450944; // 6 GiB
    view.FormCreate();
    view.show();
    view.tmMainTimer();
    const QImage shot = view.grab().toImage();
    CompareWithStored(shot, QStringLiteral("main-window-en-dark.png"));
    EXPECT_EQ(LightBlocks(shot, IconPlaces(&view)), 0);
    QMenu* menu = view.menuBar()->actions().first()->menu();
    ASSERT_NE(menu, nullptr);
    menu->popup(view.mapToGlobal(QPoint(0, 0)));
    const QImage opened = menu->grab().toImage();
    menu->hide();
    CompareWithStored(opened, QStringLiteral("main-menu-dark.png"));
    EXPECT_EQ(LightBlocks(opened), 0);
}

} // namespace
} // namespace guitest
