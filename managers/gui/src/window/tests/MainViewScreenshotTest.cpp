// The main window as drawn on Qt's offscreen platform (scale 1, DejaVu Sans 12 px), compared with the stored
// pictures in screenshots/: tool bar, menu bar, the disk list with three disks (an "At Logon" disk mounted with
// its image saved a while ago, an "At Startup" disk mounted, an "At Logon" disk not mounted) and their usage
// gauges, and the status line, in English and in German, and dark in English with its first menu open.
// The window is drawn wider than it opens, with the first disk selected. A pixel differs when one of its
// channels is off by more than 48; up to 1% of the pixels may differ (anti-aliasing of another FreeType build),
// and the sizes must match exactly.
// MEMGUI_UPDATE_SCREENSHOTS=1 writes the pictures anew into the source tree.
#include "DarkShot.h"
#include "DiskListFixture.h"
#include "LanguageShots.h"
#include "MainViewFakes.h"
#include "TextFit.h"

#include "DiskListModel.h"

#include "core/Lang.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QTreeView>

#include <algorithm>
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

// The window with three disks (an "At Logon" disk mounted with its image saved twelve minutes ago, an
// "At Startup" disk mounted, an "At Logon" disk not mounted), wider than it opens and the first disk selected,
// shown and ticked once.
class TThreeDiskWindow {
public:
    TThreeDiskWindow() : boot_(BootDisk('S', 4096, true)) {
        view.Counters = TEngineCounters{0, 0, 3ull << 20, 5ull << 20};
        view.FreeMemory = 6442450944; // 6 GiB
        view.SetDiskFacts(&facts_);
        view.FormCreate();
        auto logon = LogonDisk('R', 1024, true);
        logon->ImageFile = "C:\\Images\\logon.img";
        logon->SaveToImage = true;
        logon->LastSaveTime = facts_.Clock - 12.0 / (24 * 60);
        facts_.FileSizes[logon->ImageFile] = 1024 * kMiB;
        facts_.FileSystems['R'] = "FAT32";
        facts_.Space["R:\\"] = {724 * kMiB, 1024 * kMiB};
        view.Volumes().Add(std::move(logon));
        // An "At Startup" disk joins the list by storing its record in the engine, which this machine has not:
        // its row comes from the list's change event alone, and the disk stays the test's.
        boot_->Compressed = true;
        facts_.Space["S:\\"] = {1024 * kMiB, 4096 * kMiB};
        view.DiskModel()->VolumeListChanged(*boot_, lnAdded);
        view.Volumes().Add(LogonDisk('T', 512, false));
        // The mounted logon disk selected, so that its actions are enabled on the tool bar; the window as wide
        // as it opens for the language.
        view.DiskView()->setCurrentIndex(view.DiskModel()->index(0, 0));
        view.show();
        view.tmMainTimer();
    }

private:
    std::unique_ptr<TBootVolume> boot_;
    FakeDiskFacts facts_;

public:
    TRecordingMainView view;
};

// The window opens as wide as the language's texts need, centred where it stood and on the screen, and every
// header of the disk list shows its whole text, as every other text of the window does, light and dark.
TEST_F(MainViewScreenshot, TheMainWindowShowsItsTextsWholeInEveryLanguage) {
    for (const char16_t* language : {u"English", u"German", u"French", u"Finnish", u"Japanese"}) {
        for (const bool dark : {false, true}) {
            const QString name =
                QStringLiteral("main-window-") + LanguageTag(language) + (dark ? QStringLiteral("-dark") : QString());
            SCOPED_TRACE(name.toStdString());
            lang::Lang().SetLanguage(language);
            std::unique_ptr<TDarkScope> scope;
            if (dark) scope = std::make_unique<TDarkScope>();
            TThreeDiskWindow window;
            TRecordingMainView& view = window.view;
            EXPECT_EQ(view.width(), std::min(MainWindowWidth(lang::Lang(), view.logicalDpiX()),
                                             view.screen()->availableGeometry().width()));
            EXPECT_TRUE(OnScreen(&view));
            EXPECT_TRUE(TextsFit(&view));
            if (language != std::u16string_view(u"English"))
                CompareWithStored(view.grab().toImage(), name + QStringLiteral(".png"));
        }
    }
    lang::Lang().SetLanguage(u"English");
}

// Every row's text shows whole where the list has room for it: in French the "Creation" column's "At Logon" is
// longer than the column and its header, and the window is wider than the columns; the image files take the
// room the other columns leave, in English the rest of the window.
TEST_F(MainViewScreenshot, TheColumnsGrowToTheirRowsWhereTheListHasRoom) {
    for (const char16_t* language : {u"English", u"French", u"German", u"Finnish", u"Japanese"}) {
        SCOPED_TRACE(QString::fromStdU16String(language).toStdString());
        lang::Lang().SetLanguage(language);
        TThreeDiskWindow window;
        TRecordingMainView& view = window.view;
        QApplication::processEvents();
        QTreeView& list = *view.DiskView();
        const QAbstractItemView& rows = list;
        int used = 0;
        for (int column = 0; column < dcImageFile; ++column) {
            SCOPED_TRACE(column);
            EXPECT_GE(list.columnWidth(column), rows.sizeHintForColumn(column));
            used += list.columnWidth(column);
        }
        EXPECT_EQ(list.columnWidth(dcImageFile), list.viewport()->width() - used);
    }
    // A disk added to the window shown.
    lang::Lang().SetLanguage(u"French");
    FakeDiskFacts facts;
    TRecordingMainView view;
    view.SetDiskFacts(&facts);
    view.FormCreate();
    view.show();
    QApplication::processEvents();
    const QAbstractItemView& rows = *view.DiskView();
    view.Volumes().Add(LogonDisk('T', 512, false));
    EXPECT_GE(view.DiskView()->columnWidth(dcCreation), rows.sizeHintForColumn(dcCreation));
    lang::Lang().SetLanguage(u"English");
}

// The status line follows the engine's traffic every second, its panels as wide as their texts want; the
// window keeps the size and the place it opened with, in every language, also once the disks' own traffic
// joins the statistics (a longer text than at the first tick).
TEST_F(MainViewScreenshot, TheWindowKeepsItsPlaceWhenTheStatusLineGrows) {
    for (const char16_t* language : {u"English", u"German", u"Japanese"}) {
        SCOPED_TRACE(QString::fromStdU16String(language).toStdString());
        lang::Lang().SetLanguage(language);
        TThreeDiskWindow window;
        TRecordingMainView& view = window.view;
        QApplication::processEvents();
        const QRect opened = view.geometry();
        for (uint64_t second = 1; second <= 3; ++second) {
            view.Counters =
                TEngineCounters{second * 987654321, second * 876543210, second * 3456789012, second * 2345678901};
            view.tmMainTimer();
            QApplication::processEvents();
        }
        ASSERT_TRUE(view.StatusPanel(1)->text().contains(QStringLiteral("SSD")));
        const auto text = [](const QRect& r) {
            return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                   std::to_string(r.height());
        };
        EXPECT_EQ(text(view.geometry()), text(opened));
    }
    lang::Lang().SetLanguage(u"English");
}

TEST_F(MainViewScreenshot, TheMainWindowLooksAsStored) {
    struct Case {
        const char16_t* language;
        const char* file;
    } cases[] = {{u"English", "main-window-en.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        lang::Lang().SetLanguage(c.language);
        TThreeDiskWindow window;
        TRecordingMainView& view = window.view;
        ASSERT_EQ(view.DiskModel()->rowCount(), 3);
        ASSERT_TRUE(view.Actions().Action(acUnmount)->isEnabled());
        ASSERT_FALSE(view.Actions().Action(acMount)->isEnabled());
        CompareWithStored(view.grab().toImage(), QString::fromLatin1(c.file));
    }
    lang::Lang().SetLanguage(u"English");
}

// Dark, the window with its disks and gauges has no light area; its menu opened is dark too.
TEST_F(MainViewScreenshot, TheDarkMainWindowLooksAsStored) {
    TDarkScope dark;
    TThreeDiskWindow window;
    TRecordingMainView& view = window.view;
    ASSERT_EQ(view.DiskModel()->rowCount(), 3);
    const QImage shot = view.grab().toImage();
    CompareWithStored(shot, QStringLiteral("main-window-en-dark.png"));
    // The gauges keep their bright fill in both themes.
    std::vector<QRect> kept = IconPlaces(&view);
    const QWidget* cells = view.DiskView()->viewport();
    for (int row = 0; row < view.DiskModel()->rowCount(); ++row) {
        QRect gauge = view.DiskView()->visualRect(view.DiskModel()->index(row, dcUsage));
        kept.push_back(gauge.translated(cells->mapTo(&view, QPoint(0, 0))));
    }
    EXPECT_EQ(LightBlocks(shot, kept), 0);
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
