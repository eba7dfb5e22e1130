// The disk list as a user sees it: the usage gauge painted into its cell, and the tree over three disks
// (an "At Logon" disk mounted, an "At Startup" disk mounted, one unmounted) grabbed in English and German.
#include "DiskListFixture.h"
#include "DiskListModel.h"
#include "Gauge.h"
#include "UsageGaugeDelegate.h"

#include <QImage>
#include <QPainter>
#include <QTreeView>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

// Paints one cell onto an ARGB32 image. The image's fill and the palette's Base are the same
// white, so IsBase can tell untouched pixels from painted ones.
QImage PaintCell(TUsageGaugeDelegate& delegate, const QModelIndex& index, QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    const QColor base(255, 255, 255);
    image.fill(base);
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(0, 0), size);
    option.palette.setColor(QPalette::Base, base);
    option.palette.setColor(QPalette::Text, Qt::black);
    option.state = QStyle::State_Enabled;
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    return image;
}

// Only the colour channels are compared; alpha is ignored.
bool IsBase(QRgb pixel) { return qRed(pixel) == 255 && qGreen(pixel) == 255 && qBlue(pixel) == 255; }

TEST(UsageGauge, FillsTheUsedPartOfTheCellAndNothingWithoutAValue) {
    FakeDiskFacts facts;
    auto half = LogonDisk('R', 100, true);
    auto unmounted = LogonDisk('S', 100, false);
    // 500 free of 1000 means half used, so the fill should end near x = 100 of the 200-pixel cell.
    facts.Space["R:\\"] = {500, 1000};
    TDiskListModel model(facts, TestImages());
    model.VolumeListChanged(*half, lnAdded);
    model.VolumeListChanged(*unmounted, lnAdded);
    TUsageGaugeDelegate delegate;

    const QSize cell(200, 24);
    const QImage painted = PaintCell(delegate, model.index(0, dcUsage), cell);
    const int middle = cell.height() / 2;
    EXPECT_TRUE(IsBase(painted.pixel(0, middle))) << "one pixel of the cell is left on every side";
    EXPECT_TRUE(IsBase(painted.pixel(10, 0)));
    EXPECT_FALSE(IsBase(painted.pixel(10, middle))) << "the filled part starts at the left";
    // x = 60 must be filled and x = 140 empty. The ±40 margin around the middle tolerates the
    // border and rounding.
    EXPECT_FALSE(IsBase(painted.pixel(cell.width() / 2 - 40, middle)));
    EXPECT_TRUE(IsBase(painted.pixel(cell.width() / 2 + 40, middle))) << "half the cell stays empty";
    EXPECT_TRUE(IsBase(painted.pixel(cell.width() - 10, middle)));
    // The fill starts with the light theme's first colour.
    const QColor first = painted.pixelColor(3, middle);
    // The light theme's first colour (0x71, 0xCE, 0x24) has green as its largest channel, and so
    // should the pixel at x = 3.
    EXPECT_EQ(first.green() > first.red() && first.green() > first.blue(), true) << first.name().toStdString();

    const QImage none = PaintCell(delegate, model.index(1, dcUsage), cell);
    // A cell outside the usage column must paint nothing across the middle row, just like a disk
    // without a usage value.
    const QImage otherColumn = PaintCell(delegate, model.index(0, dcFlags), cell);
    for (const QImage* image : {&none, &otherColumn}) {
        int coloured = 0;
        for (int x = 0; x < cell.width(); ++x) coloured += IsBase(image->pixel(x, middle)) ? 0 : 1;
        EXPECT_EQ(coloured, 0);
    }
}

TEST(UsageGauge, ColoursOfBothThemes) {
    // The first argument picks the dark theme. The light colours are fixed values.
    const TUsageGaugeColours light = UsageGaugeColours(false, Qt::white, Qt::black);
    EXPECT_EQ(light.Color1, QColor(0x71, 0xCE, 0x24));
    EXPECT_EQ(light.Color2, QColor(0xFF, 0xCC, 0x00));
    EXPECT_EQ(light.Color3, QColor(0xFF, 0x48, 0x00));
    const TUsageGaugeColours dark = UsageGaugeColours(true, QColor(32, 32, 32), Qt::white);
    // Each dark colour is the light one at 80%, rounded. For example, 0x71 × 0.8 = 90.4 gives
    // 0x5A, and 0xFF × 0.8 = 204 gives 0xCC.
    EXPECT_EQ(dark.Color1, QColor(0x5A, 0xA5, 0x1D));
    EXPECT_EQ(dark.Color2, QColor(0xCC, 0xA3, 0x00));
    EXPECT_EQ(dark.Color3, QColor(0xCC, 0x3A, 0x00));
    EXPECT_EQ(dark.Back, QColor(32, 32, 32));

    TGaugeGraph gauge;
    // With a scale of 1.5, the 100 × 20 size becomes 150 × 30. The text is the percentage, and the
    // border takes the colours' Back.
    TUsageGaugeDelegate::PrepareGauge(gauge, light, 73, 100, 20, 1.5);
    EXPECT_EQ(gauge.Width(), 150);
    EXPECT_EQ(gauge.Height(), 30);
    EXPECT_EQ(gauge.Text(), QStringLiteral("73%"));
    EXPECT_EQ(gauge.BorderColor1, light.Back);
}

// Three disks as the window lists them, grabbed into a file of the build tree.
QImage GrabDiskList(const char* fileName, TLocaleSeparators separators) {
    FakeDiskFacts facts;
    // The separators come from the caller, so each screenshot shows its own locale's number
    // format.
    facts.Seps = separators;
    auto logon = LogonDisk('R', 1024, true);
    logon->WipeOnUnmount = true;
    facts.Space["R:\\"] = {700 * kMiB, 1024 * kMiB};
    auto startup = BootDisk('S', 4096, true);
    startup->FileSystem = fsExFAT;
    startup->ImageFile = "C:\\Images\\startup.img";
    startup->SaveToImage = true;
    // Saved twelve minutes before the fake clock.
    startup->LastSaveTime = facts.Clock - 12.0 / 1440;
    facts.FileSizes[startup->ImageFile] = 4096 * kMiB;
    facts.FileSystems['S'] = "exFAT";
    facts.Space["S:\\"] = {1024 * kMiB, 4096 * kMiB};
    auto unmounted = LogonDisk('T', 512, false);
    unmounted->Removable = true;
    unmounted->NumaNodeOnly = true;
    unmounted->NumaNode = 1;

    TDiskListModel model(facts, TestImages());
    // The disks have different smart-pointer types, so each is cast to TUserVolume* to give the
    // braced list one element type.
    for (TUserVolume* disk : {static_cast<TUserVolume*>(logon.get()), static_cast<TUserVolume*>(startup.get()),
                              static_cast<TUserVolume*>(unmounted.get())})
        model.VolumeListChanged(*disk, lnAdded);
    QTreeView view;
    view.setModel(&model);
    // SetupDiskListView returns the delegate it installs on the view, which must be the view's
    // item delegate.
    EXPECT_EQ(view.itemDelegate(), &SetupDiskListView(view));
    view.resize(800, 120);
    // Row 0 is selected, so the picture also shows the selection colours.
    view.selectionModel()->select(model.index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.show();
    const QImage image = view.grab().toImage();
    const std::filesystem::path folder = SCREENSHOT_OUTPUT_DIR;
    std::filesystem::create_directories(folder);
    // The picture is saved before any comparison, so a failing run still leaves it in the build
    // tree to look at.
    image.save(QString::fromStdString((folder / fileName).string()));
    return image;
}

// The share of pixels that differ from the stored picture of the same name by more than a little in any
// channel; 1 when the sizes differ or the picture is missing.
double DifferenceFromStored(const QImage& grabbed, const char* fileName) {
    const QImage stored =
        QImage(QString::fromStdString((std::filesystem::path(SCREENSHOT_STORED_DIR) / fileName).string()))
            .convertToFormat(QImage::Format_ARGB32);
    const QImage image = grabbed.convertToFormat(QImage::Format_ARGB32);
    // A missing stored picture loads as a null image whose size differs, so it also counts as
    // fully different.
    if (stored.size() != image.size()) return 1;
    int64_t differing = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb a = image.pixel(x, y), b = stored.pixel(x, y);
            const int delta =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
            // A pixel counts as differing only when some channel differs by more than 24.
            differing += delta > 24 ? 1 : 0;
        }
    }
    // The pixel total is computed in 64 bits before the division.
    return double(differing) / double(int64_t(image.width()) * image.height());
}

TEST(DiskListScreenshot, ThreeDisksInEnglishAndGerman) {
    const QImage english = GrabDiskList("disk-list-en.png", {".", ","});
    QImage german;
    {
        // The German language is scoped to the second grab only, so the English grab and the
        // checks after the brace are unaffected.
        ScopedLanguage language(u"German");
        german = GrabDiskList("disk-list-de.png", {",", "."});
    }
    ASSERT_FALSE(english.isNull());
    EXPECT_EQ(english.size(), QSize(800, 120));
    EXPECT_NE(english, german) << "the texts differ";
    // Against the pictures in the source tree, looked at when they were stored.
    EXPECT_LT(DifferenceFromStored(english, "disk-list-en.png"), 0.01);
    EXPECT_LT(DifferenceFromStored(german, "disk-list-de.png"), 0.01);
}

} // namespace
