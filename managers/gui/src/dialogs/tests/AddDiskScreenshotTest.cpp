// The add disk dialog and its advanced properties as drawn in English and in the languages the dialogs are
// widened for (German, French and Finnish with longer words, Japanese in another script): no text is cut off
// (TextFit.h), the spin boxes keep their arrows and the folder list its frame (ControlParts.h), the dialogs
// are widened once by the language's scale, and the pictures, light and dark, match those stored in
// testing/screenshots.
#include "AddDiskDialog.h"
#include "AddDiskMoreSettings.h"
#include "ControlParts.h"
#include "DarkShot.h"
#include "ScreenshotCompare.h"
#include "TextFit.h"

#include "core/Lang.h"

#include <sim/Machine.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int64_t MB = 1048576;

TAddDiskMachine Machine() {
    TAddDiskMachine machine;
    machine.AvailableMemory = [] { return uint64_t{16384} * MB; };
    machine.FreeDriveLetters = [] { return std::set<char>{'R', 'S', 'T'}; };
    machine.FileExists = [](const std::string&) { return false; };
    machine.FileSize = [](const std::string&) { return int64_t{0}; };
    machine.HighestNumaNode = [] { return std::optional<uint32_t>(1); };
    machine.Windows8OrLater = [] { return true; };
    return machine;
}

// Every label, check box, button and group box title of the window is as wide as its text needs.
void ExpectNoTextCutOff(QWidget* window) {
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_GE(widget->width(), widget->minimumSizeHint().width())
                << widget->metaObject()->className() << " " << widget->property("text").toString().toStdString();
        }
        if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            const int title = group->fontMetrics().horizontalAdvance(group->title());
            EXPECT_GE(group->width(), title + 2 * group->style()->pixelMetric(QStyle::PM_LayoutLeftMargin))
                << group->title().toStdString();
        }
    }
}

class AddDiskScreenshots : public ::testing::TestWithParam<const char16_t*> {
protected:
    void SetUp() override { lang::Lang().SetLanguage(GetParam()); }
    void TearDown() override {
        lang::Lang().SetLanguage(u"English");
        machine_.Shutdown();
    }

    QString Name(const char* dialog) const {
        return QString::fromLatin1(dialog) + QLatin1Char('-') + QString::fromStdU16String(GetParam()).toLower();
    }

    sim::Machine machine_; // the translation and the user's number separators come from the machine
};

TEST_P(AddDiskScreenshots, DrawnWholeAndWidenedOnce) {
    const double scale = lang::Lang().WindowScale();
    TfmAddDisk dialog(nullptr, 0, Machine());
    dialog.SetAutoCreation(1);
    dialog.SetCreateFolders({"Temp", "Cache\\Browser"});
    dialog.show();
    QApplication::processEvents();
    const int shown = dialog.width();
    EXPECT_EQ(shown, static_cast<int>(std::nearbyint(dialog.sizeHint().width() * scale)));
    dialog.hide();
    dialog.show(); // a second showing widens nothing
    QApplication::processEvents();
    EXPECT_EQ(dialog.width(), shown);
    ExpectNoTextCutOff(&dialog);
    EXPECT_TRUE(guitest::TextsFit(&dialog));
    EXPECT_TRUE(guitest::PartsInPlace(&dialog));
    EXPECT_TRUE(guitest::MatchesStoredPicture(dialog.grab().toImage(), Name("add-disk")));

    TfmAddDiskMoreSettings settings(nullptr, Machine());
    settings.FormatOptionsEnabled = true;
    settings.SetVolumeLabel("Scratch");
    settings.SetClusterSize(4096);
    settings.SetNumaNode(0);
    settings.SetAutoFlushInterval(60);
    settings.show();
    QApplication::processEvents();
    ExpectNoTextCutOff(&settings);
    EXPECT_TRUE(guitest::TextsFit(&settings));
    EXPECT_TRUE(guitest::PartsInPlace(&settings));
    EXPECT_TRUE(guitest::MatchesStoredPicture(settings.grab().toImage(), Name("add-disk-advanced")));

    // The same windows dark: no light area left, and the texts still whole.
    guitest::TDarkScope dark;
    QApplication::processEvents(); // the layouts take the dark style's sizes
    const std::pair<QWidget*, const char*> windows[] = {{&dialog, "add-disk"}, {&settings, "add-disk-advanced"}};
    for (const auto& [window, name] : windows) {
        SCOPED_TRACE(name);
        ExpectNoTextCutOff(window);
        EXPECT_TRUE(guitest::TextsFit(window));
        EXPECT_TRUE(guitest::PartsInPlace(window));
        const QImage shot = window->grab().toImage();
        EXPECT_TRUE(guitest::MatchesStoredPicture(shot, Name(name) + QStringLiteral("-dark")));
        EXPECT_EQ(guitest::LightBlocks(shot), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, AddDiskScreenshots,
                         ::testing::Values(u"English", u"German", u"French", u"Finnish", u"Japanese"),
                         [](const auto& info) { return QString::fromStdU16String(info.param).toStdString(); });

} // namespace
