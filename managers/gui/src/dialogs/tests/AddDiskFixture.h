#pragma once
// The add or edit disk dialog's tests' shared pieces: a scripted machine, the dialog's fixture and the table
// of OK's checks.
#include "AddDiskChecks.h"
#include "AddDiskDialog.h"
#include "AddDiskMoreSettings.h"
#include "AddDiskValues.h"
#include "ModalCtrl.h"
#include "MachineUser.h"
#include "ScriptedPrompt.h"

#include "core/BootVolume.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <sim/Machine.h>
#include <sim/Memory.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace adddisk_test {

constexpr int64_t MB = 1048576;

// The machine as the dialogs see it; a file of size -1 is a folder.
struct FakeMachine {
    uint64_t AvailableBytes = 10000 * MB;
    std::set<char> FreeLetters = {'D', 'E', 'R'};
    std::map<std::string, int64_t> Files;
    std::optional<uint32_t> HighestNode = 1;
    bool Windows8 = true;
    bool Administrator = true;

    TAddDiskMachine Facts() {
        TAddDiskMachine facts;
        facts.AvailableMemory = [this] { return AvailableBytes; };
        facts.FreeDriveLetters = [this] { return FreeLetters; };
        facts.FileExists = [this](const std::string& path) { return Files.count(path) && Files.at(path) >= 0; };
        facts.FileSize = [this](const std::string& path) {
            return Files.count(path) ? std::max<int64_t>(Files.at(path), 0) : 0;
        };
        facts.HighestNumaNode = [this] { return HighestNode; };
        facts.Windows8OrLater = [this] { return Windows8; };
        facts.Administrator = [this] { return Administrator; };
        return facts;
    }
};

class AddDiskTest : public ::testing::Test {
protected:
    // Clicks OK; the text of the one error box it showed, empty when it showed none.
    std::string ClickOk(QDialog& dialog, TfmModalCtrl& buttons) {
        prompt_.Shown.clear();
        buttons.btOk->click();
        EXPECT_LE(prompt_.Shown.size(), 1u);
        if (prompt_.Shown.empty()) return {};
        EXPECT_EQ(prompt_.Shown[0].Icon, TPromptIcon::Error);
        EXPECT_EQ(dialog.result(), QDialog::Rejected) << "the dialog stays open";
        return prompt_.Shown[0].Text;
    }

    // Shows the dialog, active, types the text over the spin box's and ends with a mouse click on OK or with
    // Enter in the field, as a user does: the focus moves as it does for them. The error box's text, empty
    // when there was none.
    std::string TypeThenOk(QDialog& dialog, TfmModalCtrl& buttons, QSpinBox& field, const QString& typed,
                           bool byMouse) {
        dialog.show();
        dialog.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        field.setFocus();
        EXPECT_TRUE(field.hasFocus());
        QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&field, Qt::Key_Delete);
        QTest::keyClicks(&field, typed);
        prompt_.Shown.clear();
        if (byMouse)
            QTest::mouseClick(buttons.btOk, Qt::LeftButton);
        else
            QTest::keyClick(&field, Qt::Key_Return);
        EXPECT_LE(prompt_.Shown.size(), 1u);
        return prompt_.Shown.empty() ? std::string() : prompt_.Shown[0].Text;
    }

    void TearDown() override { running_.Shutdown(); }

    sim::Machine running_; // the translation and the user's number separators come from the machine
    FakeMachine machine_;
    guitest::TScriptedPrompt prompt_;
    TScopedPrompt scoped_{prompt_};
};

struct OkCase {
    const char* name;
    TFileSystem fileSystem;
    int64_t sizeMB;     // typed into the size field
    const char* image;  // null: none
    int64_t imageBytes; // -1: a folder of that name, -2: no such file
    uint64_t availableMB;
    int64_t existingMB;
    std::function<void(TfmAddDisk&)> more;
    const char* message; // empty: accepted
    int64_t finalSizeMB; // the size field's text after OK
};

inline const OkCase kOkCases[] = {
    {"new disk's defaults", fsExFAT, 100, nullptr, 0, 10000, 0, {}, "", 100},
    {"FAT at its largest", fsFAT, 2047, nullptr, 0, 10000, 0, {}, "", 2047},
    {"FAT one above",
     fsFAT,
     2048,
     nullptr,
     0,
     10000,
     0,
     {},
     "FAT requires the disk to be 100 to 2,047 MB in size",
     2048},
    {"FAT below the field's minimum",
     fsFAT,
     99,
     nullptr,
     0,
     10000,
     0,
     {},
     "FAT requires the disk to be 100 to 2,047 MB in size",
     99},
    {"FAT32 at its largest", fsFAT32, 32767, nullptr, 0, 40000, 0, {}, "", 32767},
    {"FAT32 one above",
     fsFAT32,
     32768,
     nullptr,
     0,
     40000,
     0,
     {},
     "FAT32 requires the disk to be 100 to 32,767 MB in size",
     32768},
    {"NTFS at its largest meets the memory check",
     fsNTFS,
     999999999,
     nullptr,
     0,
     10000,
     0,
     {},
     "You cannot create a RAM disk exceeding 95% of the available RAM",
     999999999},
    {"exFAT one above its largest",
     fsExFAT,
     1000000000,
     nullptr,
     0,
     10000,
     0,
     {},
     "exFAT requires the disk to be 100 to 999,999,999 MB in size",
     1000000000},
    {"RAW without its own upper limit meets the memory check",
     fsRAW,
     999999999,
     nullptr,
     0,
     10000,
     0,
     {},
     "You cannot create a RAM disk exceeding 95% of the available RAM",
     999999999},
    {"RAW beyond the field's largest",
     fsRAW,
     1000000001,
     nullptr,
     0,
     10000,
     0,
     {},
     "RAM disk size must be between 100 and 1000000000 MB",
     1000000001},
    {"typed past 32 bits",
     fsRAW,
     2147483648,
     nullptr,
     0,
     10000,
     0,
     {},
     "RAM disk size must be between 100 and 1000000000 MB",
     2147483648},
    {"RAW at 0", fsRAW, 0, nullptr, 0, 10000, 0, {}, "RAM disk size must be between 100 and 1000000000 MB", 0},
    {"95% of 10,000 MB", fsRAW, 9500, nullptr, 0, 10000, 0, {}, "", 9500},
    {"one MB above 95%",
     fsExFAT,
     9501,
     nullptr,
     0,
     10000,
     0,
     {},
     "You cannot create a RAM disk exceeding 95% of the available RAM",
     9501},
    {"a mounted disk's own memory counts", fsNTFS, 9500, nullptr, 0, 8000, 2000, {}, "", 9500},
    {"and no more",
     fsNTFS,
     9501,
     nullptr,
     0,
     8000,
     2000,
     {},
     "You cannot create a RAM disk exceeding 95% of the available RAM",
     9501},
    {"no memory known",
     fsExFAT,
     100,
     nullptr,
     0,
     0,
     0,
     {},
     "You cannot create a RAM disk exceeding 95% of the available RAM",
     100},
    {"image: its size decides", fsNTFS, 100, "C:\\disk.img", 2000 * MB + 5, 10000, 0, {}, "", 2000},
    {"image above 95%",
     fsExFAT,
     100,
     "C:\\disk.img",
     9501 * MB,
     10000,
     0,
     {},
     "You cannot create a RAM disk exceeding 95% of the available RAM",
     100},
    {"image under 1 MB",
     fsExFAT,
     100,
     "C:\\disk.img",
     MB - 1,
     10000,
     0,
     {},
     "RAM disk size must be between 100 and 1000000000 MB",
     100},
    {"image below a new disk's smallest", fsExFAT, 100, "C:\\disk.img", 50 * MB, 10000, 0, {}, "", 50},
    {"image missing",
     fsExFAT,
     100,
     "C:\
one.img",
     -2,
     10000,
     0,
     {},
     "Specified image file does not exist",
     100},
    {"image is a folder", fsExFAT, 100, "C:\\folder.img", -1, 10000, 0, {}, "Specified image file does not exist", 100},
    {"folder line with a colon", fsNTFS, 100, nullptr, 0, 10000, 0,
     [](TfmAddDisk& d) {
         d.SetCreateFolders({"Temp", "  a:b c", "x"});
     },
     "A parameter is incorrect \"  a:b c\"", 100},
    {"folder lines with backslashes and blanks", fsNTFS, 100, nullptr, 0, 10000, 0,
     [](TfmAddDisk& d) {
         d.SetCreateFolders({"Temp\\Sub", " ", ""});
     },
     "", 100},
    {"folders of an image are not examined", fsNTFS, 100, "C:\\disk.img", 200 * MB, 10000, 0,
     [](TfmAddDisk& d) { d.SetCreateFolders({"a|b"}); }, "", 200},
};

} // namespace adddisk_test
