// The add or edit disk dialog and its advanced properties against a scripted machine: the checks of OK in
// order with their messages, what a valid OK leaves in the controls and writes into a disk, edit mode, and
// the advanced dialog's hand-over.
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
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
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

namespace {

constexpr int64_t MB = 1048576;

// The machine as the dialogs see it; a file of size -1 is a folder.
struct FakeMachine {
    uint64_t AvailableBytes = 10000 * MB;
    std::set<char> FreeLetters = {'D', 'E', 'R'};
    std::map<std::string, int64_t> Files;
    std::optional<uint32_t> HighestNode = 1;
    bool Windows8 = true;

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

const OkCase kOkCases[] = {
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
    {"image missing", fsExFAT, 100, "C:\\none.img", -2, 10000, 0, {}, "Specified image file does not exist", 100},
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

TEST_F(AddDiskTest, OkChecksInOrderWithTheirMessages) {
    for (const OkCase& c : kOkCases) {
        SCOPED_TRACE(c.name);
        machine_.AvailableBytes = c.availableMB * MB;
        machine_.Files = {{"C:\\disk.img", c.imageBytes}, {"C:\\folder.img", -1}};
        TfmAddDisk dialog(nullptr, c.existingMB * MB, machine_.Facts());
        dialog.SetFileSystem(c.fileSystem);
        dialog.seSize->findChild<QLineEdit*>()->setText(QString::number(c.sizeMB));
        if (c.image) dialog.SetImageFile(c.image);
        if (c.more) c.more(dialog);
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), c.message);
        EXPECT_EQ(dialog.result(), *c.message ? QDialog::Rejected : QDialog::Accepted);
        EXPECT_EQ(dialog.seSize->cleanText(), QString::number(c.finalSizeMB));
        if (!*c.message) {
            EXPECT_EQ(dialog.GetDiskSize(), c.finalSizeMB * MB);
        }
    }
}

// The values only the advanced dialog shows never refuse OK: they are handed back as it would show them.
TEST_F(AddDiskTest, HiddenValuesAreHandedBackAsTheAdvancedDialogShowsThem) {
    const struct {
        const char* name;
        uint32_t unit, node, minutes;
        std::optional<uint32_t> highest;
        uint32_t wantUnit, wantNode, wantMinutes;
    } cases[] = {
        {"listed values stay", 4096, 1, 30, 1, 4096, 1, 30},
        {"an unlisted unit is the default", 3000, 0, 60, 1, 0, 0, 60},
        {"a node past the highest is 0", 0, 2, 60, 1, 0, 0, 60},
        {"no node list: 0", 0, 1, 60, std::nullopt, 0, 0, 60},
        {"a period of 0 is the field's least", 0, 0, 0, 1, 0, 0, 1},
        {"a period past a day is the field's most", 0, 0, 4294967295u, 1, 0, 0, 1440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine_.HighestNode = c.highest;
        TfmAddDisk dialog(nullptr, 0, machine_.Facts());
        dialog.SetFileSystem(fsNTFS);
        dialog.SetImageFile("");
        dialog.FClusterSize = c.unit;
        dialog.FNumaNode = c.node;
        dialog.FAutoFlush = true;
        dialog.FAutoFlushInterval = c.minutes;
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), "");
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.FClusterSize, c.wantUnit);
        EXPECT_EQ(dialog.FNumaNode, c.wantNode);
        EXPECT_EQ(dialog.FAutoFlushInterval, c.wantMinutes);
    }
}

TEST(AddDiskLimits, NinetyFivePercentOfWholeMBHalvesToEven) {
    struct Case {
        uint64_t available;
        int64_t existing;
        int64_t limitMB;
    };
    const Case cases[] = {
        {10 * MB, 0, 10},               // 9.5
        {30 * MB, 0, 28},               // 28.5
        {50 * MB, 0, 48},               // 47.5
        {10000 * MB + MB - 1, 0, 9500}, // whole MB before the product
        {8000 * MB, 2000 * MB, 9500},
        {0, -5, 0}, // a negative existing size adds nothing
    };
    for (const Case& c : cases) EXPECT_EQ(DiskSizeLimitMB(c.available, c.existing), c.limitMB) << c.available;
    EXPECT_EQ(FreeMemoryShownMB(9999 * MB, 0), 9990);
}

// What OK clears: disabled check boxes, and for an image the file system and the folders.
TEST_F(AddDiskTest, OkClearsWhatDoesNotApply) {
    struct Case {
        const char* name;
        bool image;
        int kind;
        bool save, wipe; // ticked before OK
        bool saveAfter, wipeAfter;
        TFileSystem fileSystemAfter;
    };
    const Case cases[] = {
        {"image at logon", true, 1, true, true, true, false, fsRAW},
        {"no image at logon", false, 1, true, true, false, true, fsNTFS},
        {"no image at startup", false, 0, true, true, false, false, fsNTFS},
    };
    machine_.Files = {{"C:\\disk.img", 300 * MB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TfmAddDisk dialog(nullptr, 0, machine_.Facts());
        dialog.SetFileSystem(fsNTFS);
        dialog.SetAutoCreation(c.kind);
        dialog.SetCreateFolders({"Temp"});
        if (c.image) dialog.SetImageFile("C:\\disk.img");
        dialog.SetSaveToImage(c.save);
        dialog.SetWipeMemory(c.wipe);
        dialog.SetRemovable(true);
        dialog.SetHardDiskEmulation(true);
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), "");
        EXPECT_EQ(dialog.GetSaveToImage(), c.saveAfter);
        EXPECT_EQ(dialog.GetWipeMemory(), c.wipeAfter);
        EXPECT_EQ(dialog.GetFileSystem(), c.fileSystemAfter);
        EXPECT_EQ(dialog.GetCreateFolders(), c.image ? QStringList() : QStringList{"Temp"});
        EXPECT_TRUE(dialog.GetRemovable());
        EXPECT_TRUE(dialog.GetHardDiskEmulation());
    }
}

TEST_F(AddDiskTest, ControlsFollowImageFileSystemAndKind) {
    struct Case {
        bool image;
        TFileSystem fileSystem;
        int kind;
        bool size, folders, save, wipe, fileSystemList;
    };
    const Case cases[] = {
        {false, fsExFAT, 0, true, true, false, false, true}, {false, fsRAW, 1, true, false, false, true, true},
        {false, fsFAT, 1, true, true, false, true, true},    {true, fsNTFS, 1, false, false, true, false, false},
        {true, fsRAW, 0, false, false, true, false, false},
    };
    machine_.Files = {{"C:\\disk.img", 300 * MB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image << " " << int(c.fileSystem) << " " << c.kind);
        TfmAddDisk dialog(nullptr, 0, machine_.Facts());
        dialog.SetImageFile(c.image ? "C:\\disk.img" : "");
        dialog.SetFileSystem(c.fileSystem);
        dialog.SetAutoCreation(c.kind);
        EXPECT_EQ(dialog.seSize->isEnabled(), c.size);
        EXPECT_EQ(dialog.mmCreateFolders->isEnabled(), c.folders);
        EXPECT_EQ(dialog.cbSaveToImage->isEnabled(), c.save);
        EXPECT_EQ(dialog.cbWipeMemory->isEnabled(), c.wipe);
        EXPECT_EQ(dialog.cmbFileSystem->isEnabled(), c.fileSystemList);
        EXPECT_TRUE(dialog.cbMountRemovable->isEnabled());
        EXPECT_TRUE(dialog.cbDiskEmulation->isEnabled());
    }
}

TEST_F(AddDiskTest, NewDiskDefaultsAndWhatOkWritesIntoIt) {
    machine_.AvailableBytes = 9999 * MB;
    TfmAddDisk dialog(nullptr, 0, machine_.Facts());
    FillAddDiskDialog(dialog, nullptr);
    EXPECT_EQ(dialog.seSize->value(), 100);
    EXPECT_EQ(dialog.GetFileSystem(), fsExFAT);
    EXPECT_FALSE(dialog.GetAutoCreateAtLogon());
    EXPECT_TRUE(dialog.cmbAutoCreation->isEnabled());
    EXPECT_EQ(dialog.GetDriveLetter(), 'D');
    EXPECT_EQ(dialog.cmbDriveLetter->count(), 3);
    EXPECT_EQ(dialog.lbSizeInfo->text(), "9,990 MB free");
    EXPECT_TRUE(dialog.lbSizeInfo->font().bold());
    EXPECT_TRUE(dialog.lbImageSize->isHidden());
    EXPECT_EQ(dialog.FAutoFlushInterval, 60u);
    EXPECT_TRUE(dialog.FVolumeLabel.empty());
    EXPECT_EQ(dialog.FClusterSize, 0u);
    EXPECT_EQ(TfmAddDisk::ImageFileFilter(), "Quillbarrow Volume Image|*.img");

    dialog.SetAutoCreation(1);
    dialog.SetFileSystem(fsNTFS);
    dialog.SetDiskSize(int64_t{512} * MB + MB - 1);
    dialog.SetDriveLetter('e');
    dialog.SetCreateFolders({"Temp", " \t", "", " Cache "});
    dialog.SetRemovable(true);
    dialog.SetWipeMemory(true);
    dialog.FVolumeLabel = "Scratch";
    dialog.FCompressed = true;
    dialog.FClusterSize = 4096;
    dialog.FNumaNode = 1;
    dialog.FNumaNodeOnly = true;
    EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), "");
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    std::unique_ptr<TUserVolume> disk = NewDiskFromAddDiskDialog(dialog);
    auto* logon = dynamic_cast<TLogonVolume*>(disk.get());
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(logon->Size, 512 * MB);
    EXPECT_EQ(logon->Letter, 'E');
    EXPECT_EQ(dialog.cmbDriveLetter->currentText(), "E:"); // the listed item, not a second one
    EXPECT_EQ(dialog.cmbDriveLetter->count(), 3);
    EXPECT_EQ(logon->FileSystem, fsNTFS);
    EXPECT_EQ(logon->Folders, (std::vector<std::string>{"Temp", " Cache "}));
    EXPECT_EQ(dialog.mmCreateFolders->toPlainText(), "Temp\n Cache ");
    EXPECT_TRUE(logon->ImageFile.empty());
    EXPECT_FALSE(logon->SaveToImage);
    EXPECT_EQ(logon->FlushMinutes, 60u);
    EXPECT_TRUE(logon->Removable);
    EXPECT_FALSE(logon->HddEmulation);
    EXPECT_TRUE(logon->WipeOnUnmount);
    EXPECT_EQ(logon->VolumeLabel, "Scratch");
    EXPECT_TRUE(logon->Compressed);
    EXPECT_EQ(logon->ClusterSize, 4096u);
    EXPECT_EQ(logon->NumaNode, 1u);
    EXPECT_TRUE(logon->NumaNodeOnly);
    EXPECT_TRUE(logon->AutoMount);

    // The largest size the field holds is written in 64 bits; compression stays off off NTFS.
    dialog.seSize->setValue(dialog.seSize->maximum());
    dialog.SetAutoCreation(0);
    dialog.SetFileSystem(fsExFAT);
    std::unique_ptr<TUserVolume> boot = NewDiskFromAddDiskDialog(dialog);
    ASSERT_NE(dynamic_cast<TBootVolume*>(boot.get()), nullptr);
    EXPECT_EQ(boot->Size, int64_t{1000000000} * MB);
    EXPECT_FALSE(boot->Compressed);
}

TEST_F(AddDiskTest, NoFreeLetterLeavesTheListEmpty) {
    machine_.FreeLetters = {};
    TfmAddDisk dialog(nullptr, 0, machine_.Facts());
    FillAddDiskDialog(dialog, nullptr);
    EXPECT_EQ(dialog.cmbDriveLetter->count(), 0);
    EXPECT_EQ(dialog.GetDriveLetter(), 0);
}

TEST_F(AddDiskTest, EditingAMountedLogonDisk) {
    machine_.AvailableBytes = 7000 * MB;
    machine_.Files = {{"C:\\img\\disk.img", 3000 * MB}};
    TLogonVolume disk;
    disk.Mounted = true;
    disk.Size = 3000 * MB;
    disk.Letter = 'R';
    disk.ImageFile = "C:\\img\\disk.img";
    disk.SaveToImage = true;
    disk.FileSystem = fsNTFS;
    disk.AutoFlush = true;
    disk.FlushMinutes = 30;
    disk.ClusterSize = 3000; // not a listed unit
    disk.NumaNode = 1;
    disk.VolumeLabel = "Old";
    disk.WipeOnUnmount = true;
    machine_.FreeLetters = {'D', 'S'};
    TfmAddDisk dialog(nullptr, ExistingSizeOf(&disk), machine_.Facts());
    FillAddDiskDialog(dialog, &disk);
    EXPECT_EQ(dialog.lbSizeInfo->text(), "10,000 MB free");
    EXPECT_TRUE(dialog.GetAutoCreateAtLogon());
    EXPECT_FALSE(dialog.cmbAutoCreation->isEnabled());
    EXPECT_EQ(dialog.cmbDriveLetter->itemText(dialog.cmbDriveLetter->count() - 1), "R:"); // its own letter, last
    EXPECT_EQ(dialog.GetDriveLetter(), 'R');
    EXPECT_FALSE(dialog.lbImageSize->isHidden());
    EXPECT_EQ(dialog.lbImageSize->text(), "Size 3,000 MB");
    EXPECT_FALSE(dialog.seSize->isEnabled());

    // The advanced dialog shows the default unit for an unknown one and hands back 0 on OK.
    QTimer::singleShot(0, [] {
        auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->cmbClusterSize->currentIndex(), 0);
        EXPECT_EQ(settings->cmbClusterSize->currentText(), "Default allocation size");
        EXPECT_TRUE(settings->seAutoFlushTime->isEnabled());
        EXPECT_EQ(settings->seAutoFlushTime->value(), 30);
        settings->fmModalButtons->btOk->click();
    });
    dialog.btAdvancedClick();
    EXPECT_EQ(dialog.FClusterSize, 0u);
    EXPECT_EQ(dialog.FVolumeLabel, "Old");
    EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), "");
    TLogonVolume edited;
    ApplyAddDiskDialog(dialog, edited);
    EXPECT_EQ(edited.Size, 3000 * MB);
    EXPECT_EQ(edited.FileSystem, fsRAW);
    EXPECT_EQ(edited.Letter, 'R');
    EXPECT_TRUE(edited.SaveToImage);
    EXPECT_FALSE(edited.WipeOnUnmount); // no wipe with an image
    EXPECT_EQ(edited.FlushMinutes, 30u);
    EXPECT_TRUE(edited.AutoFlush);
}

TEST_F(AddDiskTest, EditingABootDiskNeverOffersWipe) {
    TBootVolume disk;
    disk.Size = 200 * MB;
    disk.Letter = 'T';
    disk.FileSystem = fsFAT32;
    TfmAddDisk dialog(nullptr, ExistingSizeOf(&disk), machine_.Facts());
    FillAddDiskDialog(dialog, &disk);
    EXPECT_FALSE(dialog.GetAutoCreateAtLogon());
    EXPECT_FALSE(dialog.cbWipeMemory->isEnabled());
    EXPECT_EQ(dialog.seSize->value(), 200);
    EXPECT_EQ(dialog.GetFileSystem(), fsFAT32);
    EXPECT_EQ(dialog.lbSizeInfo->text(), "10,000 MB free"); // not mounted: nothing added
}

// Cancel hands nothing back; OK copies every property, also of disabled controls.
TEST_F(AddDiskTest, AdvancedPropertiesCancelKeepsOkCopies) {
    TfmAddDisk dialog(nullptr, 0, machine_.Facts());
    dialog.SetFileSystem(fsNTFS);
    dialog.FVolumeLabel = "Data";
    dialog.FClusterSize = 8192;
    dialog.FNumaNode = 1;
    dialog.FAutoFlushInterval = 60;
    QTimer::singleShot(0, [] {
        auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(settings, nullptr);
        settings->leVolumeLabel->setText("Changed");
        settings->fmModalButtons->btCancel->click();
    });
    dialog.btAdvancedClick();
    EXPECT_EQ(dialog.FVolumeLabel, "Data");

    QTimer::singleShot(0, [] {
        auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(settings, nullptr);
        EXPECT_TRUE(settings->leVolumeLabel->isEnabled());
        EXPECT_TRUE(settings->cbEnableCompression->isEnabled());
        EXPECT_FALSE(settings->cbAutoFlush->isEnabled()); // no image
        EXPECT_EQ(settings->cmbClusterSize->currentText(), "8K");
        EXPECT_EQ(settings->cmbNumaNode->currentText(), "1");
        settings->leVolumeLabel->setText(QString(40, QLatin1Char('x')));
        settings->cbEnableCompression->setChecked(true);
        settings->cmbClusterSize->setCurrentIndex(1);
        settings->cbSpecificNumaOnly->setChecked(true);
        settings->cbAutoFlush->setChecked(true); // disabled, still handed back
        settings->fmModalButtons->btOk->click();
    });
    dialog.btAdvancedClick();
    EXPECT_EQ(dialog.FVolumeLabel, std::string(32, 'x'));
    EXPECT_TRUE(dialog.FCompressed);
    EXPECT_EQ(dialog.FClusterSize, 512u);
    EXPECT_EQ(dialog.FNumaNode, 1u);
    EXPECT_TRUE(dialog.FNumaNodeOnly);
    EXPECT_TRUE(dialog.FAutoFlush);
    EXPECT_EQ(dialog.FAutoFlushInterval, 60u);
}

TEST_F(AddDiskTest, AdvancedEnablingFollowsTheDiskAndTheMachine) {
    struct Case {
        const char* name;
        std::optional<uint32_t> highest;
        bool windows8;
        int nodes;
        bool numa;
    };
    const Case cases[] = {
        {"two nodes", 1, true, 2, true},
        {"before Windows 6.2", 1, false, 2, false},
        {"the call fails", std::nullopt, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine_.HighestNode = c.highest;
        machine_.Windows8 = c.windows8;
        TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
        EXPECT_EQ(settings.cmbNumaNode->count(), c.nodes);
        EXPECT_EQ(settings.cmbNumaNode->isEnabled(), c.numa);
        EXPECT_EQ(settings.cbSpecificNumaOnly->isEnabled(), c.numa);
        settings.SetNumaNode(5);
        EXPECT_EQ(settings.cmbNumaNode->currentIndex(), -1);
        EXPECT_EQ(settings.NumaNode(), 0u);
    }

    // The period field: only with an image saved at shutdown and while the box is ticked, at once on a click.
    TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
    settings.AutoFlushEnabled = true;
    settings.SetAutoFlushInterval(60);
    settings.UpdateControls();
    EXPECT_TRUE(settings.cbAutoFlush->isEnabled());
    EXPECT_FALSE(settings.seAutoFlushTime->isEnabled());
    settings.cbAutoFlush->click();
    EXPECT_TRUE(settings.seAutoFlushTime->isEnabled());
    settings.cbAutoFlush->click();
    EXPECT_FALSE(settings.seAutoFlushTime->isEnabled());
}

// The period field holds the day's range; a typed period outside it is refused, naming the field.
TEST_F(AddDiskTest, AdvancedRefusesAPeriodOutsideADay) {
    const struct {
        const char* typed;
        bool ticked;
        const char* message;
    } cases[] = {{"0", true, "A parameter is incorrect \"Save contents to associated image every, min 0\""},
                 {"1441", true, "A parameter is incorrect \"Save contents to associated image every, min 1441\""},
                 {"", true, "A parameter is incorrect \"Save contents to associated image every, min \""},
                 {"1", true, ""},
                 {"1440", true, ""},
                 {"0", false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
        EXPECT_EQ(settings.seAutoFlushTime->minimum(), 1);
        EXPECT_EQ(settings.seAutoFlushTime->maximum(), 1440);
        settings.AutoFlushEnabled = true;
        settings.SetAutoFlush(c.ticked);
        settings.seAutoFlushTime->findChild<QLineEdit*>()->setText(QString::fromLatin1(c.typed));
        EXPECT_EQ(ClickOk(settings, *settings.fmModalButtons), c.message);
        EXPECT_EQ(settings.result(), *c.message ? QDialog::Rejected : QDialog::Accepted);
    }
    // A stored period outside the range is shown at its nearest end, and so handed back.
    TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
    settings.SetAutoFlushInterval(4294967295u);
    EXPECT_EQ(settings.AutoFlushInterval(), 1440u);
    settings.SetAutoFlushInterval(0);
    EXPECT_EQ(settings.AutoFlushInterval(), 1u);
}

// The label holds 32 UTF-16 units, and a character outside the basic plane is never split: set, typed or
// pasted, it is kept whole or left out whole.
TEST_F(AddDiskTest, AdvancedLabelIsCutToWholeCharacters) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, two units
    const QString thirty(30, QLatin1Char('a')), thirtyOne(31, QLatin1Char('a'));
    TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
    const struct {
        QString given;
        QString kept;
    } cases[] = {
        {thirty + smile, thirty + smile},
        {thirtyOne + smile, thirtyOne},
        {thirtyOne + smile + "b", thirtyOne},
        {QString(40, QLatin1Char('x')), QString(32, QLatin1Char('x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        settings.SetVolumeLabel(c.given.toStdString());
        EXPECT_EQ(QString::fromStdString(settings.VolumeLabel()), c.kept);
        settings.leVolumeLabel->clear();
        settings.leVolumeLabel->insert(c.given);
        EXPECT_EQ(settings.leVolumeLabel->text(), c.kept);
    }
    // Typed at the end of a full field, a character goes whole or not at all.
    settings.SetVolumeLabel(thirtyOne.toStdString());
    settings.leVolumeLabel->end(false);
    settings.leVolumeLabel->insert(smile);
    EXPECT_EQ(settings.leVolumeLabel->text(), thirtyOne);
    EXPECT_EQ(settings.VolumeLabel(), thirtyOne.toStdString()) << "valid UTF-8, no half character";
}

TEST(AddDiskFolders, InvalidNamesAndBlankLines) {
    EXPECT_EQ(FindInvalidFolderName({"a", "b\\c", "d"}), std::nullopt);
    for (const char* bad : {"<", ">", ":", "\"", "/", "|", "?", "*"}) {
        EXPECT_EQ(FindInvalidFolderName({"ok", QString("x") + bad, "y?"}), QString("x") + bad);
    }
    EXPECT_EQ(WithoutBlankLines({"", " ", QString(QChar(31)), QString(QChar(32)) + "\t", " a ", "b"}),
              (QStringList{" a ", "b"}));
}

// What the program asks the machine: its NUMA nodes, and image files that are files, not folders.
TEST(AddDiskMachineFacts, FromTheMachine) {
    sim::MachineOptions options;
    options.Memory.NodePages = {256, 256};
    sim::Machine machine(options);
    const std::filesystem::path c = sim::HostDriveFolder('C');
    std::filesystem::create_directories(c / "Images" / "folder.img");
    std::ofstream(c / "Images" / "disk.img") << "data";
    guitest::RunAs(guitest::kAlice, [] {
        EXPECT_EQ(MachineHighestNumaNode(), std::optional<uint32_t>(1));
        EXPECT_TRUE(MachineImageFileExists("C:\\Images\\disk.img"));
        EXPECT_FALSE(MachineImageFileExists("C:\\Images\\folder.img"));
        EXPECT_FALSE(MachineImageFileExists("C:\\Images\\none.img"));
        EXPECT_FALSE(MachineImageFileExists(""));
        const std::set<char> free = TAddDiskMachine::System().FreeDriveLetters();
        EXPECT_EQ(free.count('C'), 0u);
    });
    machine.Shutdown();
}

} // namespace
