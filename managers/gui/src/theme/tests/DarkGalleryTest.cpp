// A form of every control the dark style paints, grabbed dark and light and compared with the pictures kept
// in screenshots/ (MEMGUI_UPDATE_SCREENSHOTS=1 writes them anew). Dark, no area of the form is light; light,
// the form is exactly what plain Fusion draws, also after a round through the dark theme.
#include "DarkMode.h"
#include "DarkPalette.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Pixels may differ by this much per channel (font smoothing of another FreeType), and this share of the
// pixels by more, before a picture counts as changed.
constexpr int kChannelTolerance = 24;
// For a 640 by 420 grab this allows up to 1344 pixels to differ by more than the tolerance.
constexpr double kChangedShare = 0.005;

// A main window with one of each control the test looks at, in chosen states. The tool bar has a
// checked and a disabled action, the tree has one collapsed and one expanded parent, and the
// status bar has three fixed-width panels. The fixed size keeps every grab comparable with the
// stored pictures.
class TGallery : public QMainWindow {
public:
    TGallery() {
        setWindowTitle(QStringLiteral("Gallery"));
        QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
        file->addAction(QStringLiteral("New disk"));
        menuBar()->addMenu(QStringLiteral("&View"));
        menuBar()->addMenu(QStringLiteral("&Help"));
        QToolBar* tools = addToolBar(QStringLiteral("Tools"));
        tools->addAction(QStringLiteral("Add"));
        QAction* checked = tools->addAction(QStringLiteral("Mount"));
        checked->setCheckable(true);
        checked->setChecked(true);
        // A disabled action, so the tool bar shows its greyed button too.
        tools->addAction(QStringLiteral("Remove"))->setEnabled(false);

        auto* central = new QWidget;
        auto* columns = new QHBoxLayout(central);
        auto* left = new QVBoxLayout;
        auto* right = new QVBoxLayout;
        columns->addLayout(left);
        columns->addLayout(right);

        auto* buttons = new QHBoxLayout;
        auto* ok = new QPushButton(QStringLiteral("OK"));
        ok->setDefault(true);
        buttons->addWidget(ok);
        buttons->addWidget(new QPushButton(QStringLiteral("Cancel")));
        auto* off = new QPushButton(QStringLiteral("Disabled"));
        off->setEnabled(false);
        buttons->addWidget(off);
        left->addLayout(buttons);

        auto* group = new QGroupBox(QStringLiteral("Options"));
        auto* options = new QVBoxLayout(group);
        auto* ticked = new QCheckBox(QStringLiteral("Ticked"));
        ticked->setChecked(true);
        options->addWidget(ticked);
        options->addWidget(new QCheckBox(QStringLiteral("Empty")));
        auto* mixed = new QCheckBox(QStringLiteral("Mixed"));
        // Tristate lets the box hold the partly checked state that is set next.
        mixed->setTristate(true);
        mixed->setCheckState(Qt::PartiallyChecked);
        options->addWidget(mixed);
        auto* greyed = new QCheckBox(QStringLiteral("Disabled, ticked"));
        greyed->setChecked(true);
        greyed->setEnabled(false);
        options->addWidget(greyed);
        auto* one = new QRadioButton(QStringLiteral("Selected"));
        one->setChecked(true);
        options->addWidget(one);
        options->addWidget(new QRadioButton(QStringLiteral("Not selected")));
        left->addWidget(group);

        auto* edits = new QHBoxLayout;
        edits->addWidget(new QLabel(QStringLiteral("Label:")));
        edits->addWidget(new QLineEdit(QStringLiteral("C:\\Temp")));
        auto* locked = new QLineEdit(QStringLiteral("read only"));
        locked->setEnabled(false);
        edits->addWidget(locked);
        left->addLayout(edits);

        auto* spins = new QHBoxLayout;
        auto* size = new QSpinBox;
        size->setRange(1, 4096);
        size->setValue(512);
        spins->addWidget(size);
        auto* frozen = new QSpinBox;
        frozen->setEnabled(false);
        spins->addWidget(frozen);
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setValue(40);
        spins->addWidget(slider);
        left->addLayout(spins);

        auto* link = new QLabel(QStringLiteral("Web-site"));
        QFont underlined = link->font();
        underlined.setUnderline(true);
        link->setFont(underlined);
        // ColourLink finds the label by this object name.
        link->setObjectName(QStringLiteral("link"));
        left->addWidget(link);
        auto* disabledLabel = new QLabel(QStringLiteral("Disabled label"));
        disabledLabel->setEnabled(false);
        left->addWidget(disabledLabel);
        left->addStretch();

        auto* tabs = new QTabWidget;
        auto* tree = new QTreeWidget;
        tree->setHeaderLabels({QStringLiteral("Disk"), QStringLiteral("Size"), QStringLiteral("Used")});
        auto* disk = new QTreeWidgetItem(tree, {QStringLiteral("R:"), QStringLiteral("512 MB"), QStringLiteral("12%")});
        new QTreeWidgetItem(disk, {QStringLiteral("Image"), QStringLiteral("C:\\r.img"), QString()});
        new QTreeWidgetItem(tree, {QStringLiteral("S:"), QStringLiteral("1 GB"), QStringLiteral("3%")});
        auto* open = new QTreeWidgetItem(tree, {QStringLiteral("T:"), QStringLiteral("2 GB"), QStringLiteral("50%")});
        new QTreeWidgetItem(open, {QStringLiteral("Folder"), QStringLiteral("\\Temp"), QString()});
        // Only T: is opened, so the tree shows a closed branch sign beside R: and an open one
        // beside T:.
        open->setExpanded(true);
        tabs->addTab(tree, QStringLiteral("Disks"));
        tabs->addTab(new QWidget, QStringLiteral("Images"));
        tabs->addTab(new QWidget, QStringLiteral("Advanced"));
        right->addWidget(tabs);
        auto* progress = new QProgressBar;
        progress->setValue(60);
        right->addWidget(progress);
        setCentralWidget(central);

        for (const char* text : {"Session totals", "Read 12 MB", "Write 3 MB"}) {
            auto* panel = new QLabel(QString::fromUtf8(text));
            // Fixed widths keep the panels' places independent of the text and the font.
            panel->setFixedWidth(120);
            statusBar()->addWidget(panel);
        }
        statusBar()->setSizeGripEnabled(true);
        resize(640, 420);
    }
};

// The link label's colour follows the theme, as the About dialog sets it.
void ColourLink(QWidget& gallery, bool dark) {
    // Looks the label up by the object name TGallery gives it.
    auto* link = gallery.findChild<QLabel*>(QStringLiteral("link"));
    QPalette palette = link->palette();
    palette.setColor(QPalette::WindowText, dark ? DarkLinkColor() : LightLinkColor());
    link->setPalette(palette);
}

QMenu* FilledMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->addAction(QStringLiteral("Show"));
    QAction* tick = menu->addAction(QStringLiteral("Show tray icon"));
    tick->setCheckable(true);
    tick->setChecked(true);
    menu->addSeparator();
    menu->addMenu(QStringLiteral("Language"))->addAction(QStringLiteral("Deutsch"));
    menu->addAction(QStringLiteral("Unmount all"))->setEnabled(false);
    menu->addAction(QStringLiteral("Quit"));
    return menu;
}

// Once the widget's pending layout has run: a change of style relays a scroll area out in steps (its frame,
// then its scroll bars), each a posted event.
QImage Grab(QWidget& widget) {
    // Each round delivers the events that the previous round's layout posted.
    for (int round = 0; round < 3; round++) QCoreApplication::processEvents();
    // Grabs and stored pictures are both brought to RGB32, so they are compared in one format.
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The share of pixels that differ by more than the tolerance; 1 when the sizes differ.
double ChangedShare(const QImage& a, const QImage& b) {
    // Differing sizes count as all changed, which always exceeds kChangedShare.
    if (a.size() != b.size()) return 1;
    long changed = 0;
    for (int y = 0; y < a.height(); y++) {
        for (int x = 0; x < a.width(); x++) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            // A pixel counts when any one channel differs by more than 24. For example, (100, 100,
            // 100) against (120, 130, 100) counts, because green differs by 30.
            if (std::abs(qRed(p) - qRed(q)) > kChannelTolerance ||
                std::abs(qGreen(p) - qGreen(q)) > kChannelTolerance ||
                std::abs(qBlue(p) - qBlue(q)) > kChannelTolerance) {
                changed++;
            }
        }
    }
    // For example, 1344 changed pixels of 640 by 420 give exactly 0.005, which still passes the
    // check in ExpectLikeStored.
    return double(changed) / (double(a.width()) * a.height());
}

// The stored picture of that name matches (or is written anew when asked); the grab is kept in the build
// folder for a look.
void ExpectLikeStored(const QImage& image, const char* name) {
    // SCREENSHOT_DIR and GRAB_DIR are joined to the name as string literals, so they must be
    // string macros.
    const QString stored = QStringLiteral(SCREENSHOT_DIR "/") + QString::fromUtf8(name);
    image.save(QStringLiteral(GRAB_DIR "/") + QString::fromUtf8(name));
    // When the variable is set at all, the grab becomes the new stored picture and no comparison
    // is made.
    if (std::getenv("MEMGUI_UPDATE_SCREENSHOTS")) {
        ASSERT_TRUE(image.save(stored)) << name;
        return;
    }
    const QImage expected(stored);
    // A missing picture stops only this helper; the calling test goes on with its other checks.
    ASSERT_FALSE(expected.isNull()) << "missing " << name;
    EXPECT_LE(ChangedShare(image, expected.convertToFormat(QImage::Format_RGB32)), kChangedShare) << name;
}

// Light areas: 8 by 8 blocks whose pixels are all light. Text and glyph strokes are thinner than that.
int LightBlocks(const QImage& image) {
    int blocks = 0;
    // Blocks step by 4 while 8 wide, so they overlap. Any light square of 11 by 11 or more always
    // contains a counted block; an 8 by 8 one counts only when it is aligned to 4.
    for (int y = 0; y + 8 <= image.height(); y += 4) {
        for (int x = 0; x + 8 <= image.width(); x += 4) {
            bool light = true;
            for (int dy = 0; dy < 8 && light; dy++) {
                // A single pixel with qGray below 150 ends the block's scan early and makes the
                // block dark.
                for (int dx = 0; dx < 8 && light; dx++) light = qGray(image.pixel(x + dx, y + dy)) >= 150;
            }
            // The bool adds 1 for a light block and 0 otherwise.
            blocks += light;
        }
    }
    return blocks;
}

class DarkGalleryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from plain Fusion with Fusion's own palette.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    // Resets the same way afterwards, so whatever a test's theme left behind does not reach the
    // next test.
    void TearDown() override { SetUp(); }
};

TEST_F(DarkGalleryTest, DarkAndLightLikeTheStoredPictures) {
    // The reference picture is taken before any TDarkMode exists, so it is what plain Fusion
    // draws.
    TGallery plain;
    ColourLink(plain, false);
    plain.show();
    const QImage fusion = Grab(plain);
    plain.hide();

    bool dark = false;
    // The theme reads the flag through the lambda. The test expects it to take or drop the dark
    // look by the time the next window is shown, as the Applied checks below show.
    TDarkMode theme([&] { return dark; }, TWindowsVersion{10, 0, 19045});
    auto light = std::make_unique<TGallery>();
    ColourLink(*light, false);
    light->show();
    const QImage lightShot = Grab(*light);
    // The light theme must match plain Fusion exactly, with no tolerance, unlike the
    // stored-picture check.
    EXPECT_TRUE(lightShot == fusion) << "light is plain Fusion, pixel for pixel";
    ExpectLikeStored(lightShot, "gallery-light.png");
    light->hide();

    dark = true;
    TGallery gallery;
    ColourLink(gallery, true);
    gallery.show();
    // Without the dark theme the remaining dark checks would be meaningless, so the test stops
    // here.
    ASSERT_TRUE(theme.Applied());
    const QImage darkShot = Grab(gallery);
    ExpectLikeStored(darkShot, "gallery-dark.png");
    EXPECT_EQ(LightBlocks(darkShot), 0);
    // Masking with 0xFFFFFF drops the alpha byte. Column 2 at half height lies in the form's left
    // margin, which must be grey 53.
    EXPECT_EQ(darkShot.pixel(2, darkShot.height() / 2) & 0xFFFFFF, qRgb(53, 53, 53) & 0xFFFFFF) << "the form";

    QMenu* menu = FilledMenu(&gallery);
    // Grab then runs the events that lay out and show the menu before it is captured.
    menu->popup(gallery.mapToGlobal(QPoint(10, 10)));
    const QImage menuShot = Grab(*menu);
    menu->hide();
    ExpectLikeStored(menuShot, "menu-dark.png");
    EXPECT_EQ(LightBlocks(menuShot), 0);
    // A point 6 pixels from the right edge at half height lies in the menu's background, which
    // must be grey 45.
    EXPECT_EQ(menuShot.pixel(menuShot.width() - 6, menuShot.height() / 2) & 0xFFFFFF, qRgb(45, 45, 45) & 0xFFFFFF);
    gallery.hide();

    // Back to light: the look of before, exactly.
    dark = false;
    // The same light window is shown again after the dark one, and it must again equal the first
    // Fusion grab.
    light->show();
    EXPECT_FALSE(theme.Applied());
    EXPECT_TRUE(Grab(*light) == fusion);
}

} // namespace
