// The add or edit disk dialog against a scripted machine: the checks of OK in order with their messages, what
// a valid OK leaves in the controls and writes into a disk, edit mode, and the advanced dialog's hand-over.
#include "AddDiskFixture.h"

namespace adddisk_test {

// Each case from kOkCases sets the memory the machine reports and two files, the second with a
// size of -1, then types a size and clicks OK; the message shown must match, and an empty one
// means the dialog was accepted.
TEST_F(AddDiskTest, OkChecksInOrderWithTheirMessages) {
    for (const OkCase& c : kOkCases) {
        SCOPED_TRACE(c.name);
        machine_.AvailableBytes = c.availableMB * MB;
        machine_.Files = {{"C:\\disk.img", c.imageBytes}, {"C:\\folder.img", -1}};
        // The second argument is the size in bytes of the disk being edited, which counts toward
        // the limit: 8000 MB available and 2000 MB existing allow 9500 MB, as the limits test
        // below shows.
        TfmAddDisk dialog(nullptr, c.existingMB * MB, machine_.Facts());
        dialog.SetFileSystem(c.fileSystem);
        // The size is typed into the spin box's line edit rather than set by value, so OK judges
        // the text as typed and not a value the field has already clamped.
        dialog.seSize->findChild<QLineEdit*>()->setText(QString::number(c.sizeMB));
        if (c.image) dialog.SetImageFile(c.image);
        if (c.more) c.more(dialog);
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), c.message);
        EXPECT_EQ(dialog.result(), *c.message ? QDialog::Rejected : QDialog::Accepted);
        // After OK the field shows the case's final size, which a case may set apart from the size
        // it typed.
        EXPECT_EQ(dialog.seSize->cleanText(), QString::number(c.finalSizeMB));
        if (!*c.message) {
            // Only an accepted dialog is asked for its size in bytes, which is the final size in
            // whole MB.
            EXPECT_EQ(dialog.GetDiskSize(), c.finalSizeMB * MB);
        }
    }
}

// OK hands back what the user did not change as it came: the values only the advanced dialog shows, when it
// was not opened, and a size the field cannot hold, shown as it is. Opened and confirmed, the advanced dialog
// maps an allocation unit it does not list to the default, and hands back the rest as it came.
TEST_F(AddDiskTest, WhatTheUserDidNotChangeIsHandedBackAsItCame) {
    // Here unit, node and minutes are the allocation unit, NUMA node and save period stored before
    // OK; highest is the machine's highest NUMA node, empty when it cannot be read; wantUnit is
    // the unit expected after OK.
    const struct {
        const char* name;
        uint32_t unit, node, minutes;
        std::optional<uint32_t> highest;
        bool openAdvanced;
        uint32_t wantUnit;
    } cases[] = {
        {"listed values", 4096, 1, 30, 1, false, 4096},
        {"a unit the list does not show", 128 * 1024, 0, 60, 1, false, 128 * 1024},
        {"a node past the highest", 0, 2, 60, 1, false, 0},
        {"no node list", 0, 1, 60, std::nullopt, false, 0},
        {"a period of 0", 0, 0, 0, 1, false, 0},
        {"a period past a day", 0, 0, 4294967295u, 1, false, 0},
        {"advanced confirmed: the unit is the default", 128 * 1024, 2, 0, 1, true, 0},
        {"advanced confirmed without a node list", 4096, 1, 4294967295u, std::nullopt, true, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine_.HighestNode = c.highest;
        TfmAddDisk dialog(nullptr, 0, machine_.Facts());
        dialog.SetFileSystem(fsNTFS);
        // An empty image file name sets up a disk without an image.
        dialog.SetImageFile("");
        dialog.FClusterSize = c.unit;
        dialog.FNumaNode = c.node;
        // The period is stored with its box ticked, so each case shows whether OK keeps or changes
        // it.
        dialog.FAutoFlush = true;
        dialog.FAutoFlushInterval = c.minutes;
        // btAdvancedClick blocks in the advanced dialog's modal loop, so the zero-delay timer set
        // just before it runs inside that loop, where the active modal widget is the advanced
        // dialog.
        if (c.openAdvanced) {
            QTimer::singleShot(0, [] {
                auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
                ASSERT_NE(settings, nullptr);
                settings->fmModalButtons->btOk->click();
            });
            dialog.btAdvancedClick();
        }
        // OK is accepted in every case, even with a node past the highest or a period of 0 or
        // 4294967295, because the main dialog's OK does not judge these stored values.
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), "");
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        // The 128 KiB unit survives while the advanced dialog stays closed and becomes 0 once it
        // is confirmed.
        EXPECT_EQ(dialog.FClusterSize, c.wantUnit);
        // The node and the period come back unchanged even after the advanced dialog is confirmed:
        // node 2 past a highest of 1, and 4294967295 minutes, which the field shows as 1440.
        EXPECT_EQ(dialog.FNumaNode, c.node);
        EXPECT_EQ(dialog.FAutoFlushInterval, c.minutes);
    }

    // A disk below a new disk's smallest size, edited without a change of its size: shown as it is and
    // handed back to the byte; a size typed is judged.
    const struct {
        // Here bytes is the stored disk size, shown is the size field's text after filling, change
        // is an optional edit made before OK, and wantBytes is the size written back on
        // acceptance.
        const char* name;
        TFileSystem fileSystem;
        int64_t bytes;
        const char* shown;
        std::function<void(TfmAddDisk&)> change;
        const char* message;
        int64_t wantBytes;
    } sizes[] = {
        {"16 MB FAT, the letter changed", fsFAT, 16 * MB, "16", [](TfmAddDisk& d) { d.SetDriveLetter('E'); }, "",
         16 * MB},
        {"not whole MB", fsRAW, 16 * MB + 5, "16", {}, "", 16 * MB + 5},
        {"under 1 MB", fsRAW, 512 * 1024, "0", {}, "", 512 * 1024},
        {"no bytes", fsRAW, 0, "0", {}, "RAM disk size must be between 100 and 1000000000 MB", 0},
        {"a size typed is judged", fsFAT, 16 * MB, "16",
         [](TfmAddDisk& d) { d.seSize->findChild<QLineEdit*>()->setText("50"); },
         "FAT requires the disk to be 100 to 2,047 MB in size", 0},
        {"so is a new file system", fsFAT, 16 * MB, "16", [](TfmAddDisk& d) { d.cmbFileSystem->setCurrentIndex(3); },
         "NTFS requires the disk to be 100 to 999,999,999 MB in size", 0},
        {"and the memory it takes",
         fsRAW,
         int64_t{9600} * MB,
         "9600",
         {},
         "You cannot create a RAM disk exceeding 95% of the available RAM",
         0},
    };
    // Each case fills the dialog from an existing disk on D; only a case whose OK is accepted is
    // applied back to it.
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.name);
        TLogonVolume disk;
        disk.SetLetter('D');
        disk.Size = c.bytes;
        disk.FileSystem = c.fileSystem;
        TfmAddDisk dialog(nullptr, 0, machine_.Facts());
        FillAddDiskDialog(dialog, &disk);
        // The field shows whole MB, rounded down in these cases: 16 MB plus 5 bytes shows 16, and
        // 512 KiB shows 0.
        EXPECT_EQ(dialog.seSize->cleanText(), c.shown);
        if (c.change) c.change(dialog);
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), c.message);
        // After a refused OK nothing is applied, so the disk keeps its size.
        if (*c.message) continue;
        // An untouched size goes back to the byte, so 16 MB plus 5 stays as it was; a stored size
        // of 0 is still refused, and 9600 MB is refused because, with the fixture's 10,000 MB, 95%
        // allows only 9500.
        ApplyAddDiskDialog(dialog, disk);
        EXPECT_EQ(disk.Size, c.wantBytes);
    }
}

// A number typed out of range is judged as typed, whether OK is clicked with the mouse (which moves the focus
// out of the field) or Enter is pressed in it; the field keeps showing it.
TEST_F(AddDiskTest, TypedValuesAreJudgedByMouseAndByKeyboard) {
    const struct {
        TFileSystem fileSystem;
        const char* typed;
        const char* message;
    } sizes[] = {
        {fsExFAT, "50", "exFAT requires the disk to be 100 to 999,999,999 MB in size"},
        {fsRAW, "50", "RAM disk size must be between 100 and 1000000000 MB"},
        {fsRAW, "", "RAM disk size must be between 100 and 1000000000 MB"},
        {fsNTFS, "300", ""},
    };
    // TypeThenOk types into the field, then either clicks OK with the mouse or presses Enter in
    // the field; each size and period case runs both ways.
    for (bool byMouse : {true, false}) {
        for (const auto& c : sizes) {
            SCOPED_TRACE(std::string(byMouse ? "mouse, " : "Enter, ") + FileSystemNames[c.fileSystem] + " " + c.typed);
            TfmAddDisk dialog(nullptr, 0, machine_.Facts());
            FillAddDiskDialog(dialog, nullptr);
            dialog.SetFileSystem(c.fileSystem);
            EXPECT_EQ(TypeThenOk(dialog, *dialog.fmModalButtons, *dialog.seSize, c.typed, byMouse), c.message);
            EXPECT_EQ(dialog.result(), *c.message ? QDialog::Rejected : QDialog::Accepted);
            // The field keeps the typed text even when it is refused: "50" is not raised to the
            // minimum of 100, and an empty field stays empty.
            EXPECT_EQ(dialog.seSize->cleanText(), c.typed);
            if (!*c.message) {
                // NTFS with 300 is the only accepted size case, so this expects 300 MB in bytes.
                EXPECT_EQ(dialog.GetDiskSize(), 300 * MB);
            }
        }
        // Period cases for the advanced dialog: 0 is below the field's minimum of 1 and is
        // refused; 30 is accepted.
        const struct {
            const char* typed;
            const char* message;
        } periods[] = {
            {"0", "A parameter is incorrect \"Save contents to associated image every, min 0\""},
            {"30", ""},
        };
        for (const auto& c : periods) {
            SCOPED_TRACE(std::string(byMouse ? "mouse, period " : "Enter, period ") + c.typed);
            TfmAddDiskMoreSettings settings(nullptr, machine_.Facts());
            settings.AutoFlushEnabled = true;
            // Auto flush is allowed and ticked so the period field is enabled and judged; when it
            // is not ticked, 0 is accepted, as the advanced test shows.
            settings.SetAutoFlush(true);
            settings.SetAutoFlushInterval(60);
            EXPECT_EQ(TypeThenOk(settings, *settings.fmModalButtons, *settings.seAutoFlushTime, c.typed, byMouse),
                      c.message);
            EXPECT_EQ(settings.result(), *c.message ? QDialog::Rejected : QDialog::Accepted);
            if (!*c.message) {
                // The typed 30 replaces the stored 60.
                EXPECT_EQ(settings.AutoFlushInterval(), 30u);
            }
        }
    }
}

// Only an administrator may add an "At Startup" disk: a standard user is told so by OK, and the dialog stays
// with its values, to choose "At Logon". An existing disk's kind cannot be chosen and is not asked about.
TEST_F(AddDiskTest, AtStartupNeedsAnAdministrator) {
    // The exact message OK shows a standard user who chose "At Startup".
    const std::string refused = "Only an administrator can add \"At Startup\" disks. Choose \"At Logon\", or run "
                                "the application as administrator.";
    const struct {
        bool administrator;
        int kind; // 0 "At Startup", 1 "At Logon"
        bool kindChosen;
        std::string message;
    } cases[] = {{true, 0, true, ""}, {false, 1, true, ""}, {false, 0, true, refused}, {false, 0, false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.administrator) + std::to_string(c.kind) + std::to_string(c.kindChosen));
        machine_.Administrator = c.administrator;
        TfmAddDisk dialog(nullptr, 0, machine_.Facts());
        FillAddDiskDialog(dialog, nullptr);
        dialog.SetAutoCreation(c.kind);
        // Disabling the kind list is what edit mode does, as EditingAMountedLogonDisk shows with
        // cmbAutoCreation disabled.
        dialog.SetAutoCreationEnabled(c.kindChosen);
        dialog.seSize->findChild<QLineEdit*>()->setText("300");
        dialog.SetFileSystem(fsNTFS);
        EXPECT_EQ(ClickOk(dialog, *dialog.fmModalButtons), c.message);
        EXPECT_EQ(dialog.result(), c.message.empty() ? QDialog::Accepted : QDialog::Rejected);
        // Size and file system stay as entered, whether OK was refused or accepted.
        EXPECT_EQ(dialog.seSize->cleanText(), "300");
        EXPECT_EQ(dialog.GetFileSystem(), fsNTFS);
    }
}

// The limit is 95% of the available bytes plus the existing size, both first cut to whole MB, with
// halves rounded to even: 10 MB gives 9.5, rounded to 10; 30 gives 28.5, rounded to 28; 50 gives
// 47.5, rounded to 48.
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
    // The free memory shown is a separate figure from the limit: 9999 MB shows 9990.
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
    // With an image, the save box stays ticked while the wipe box, the folders and the file system
    // (which becomes RAW) are cleared; without one, the save box is cleared, and the wipe box
    // survives only at logon.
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
        // Removable and hard disk emulation are kept in every case, since both controls stay
        // enabled.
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
    // Per case: an image disables size, folders and the file-system list and enables saving;
    // without an image, wipe is enabled only at logon, and RAW disables the folders.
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

// A new disk defaults to 100 MB exFAT at startup on D, with three letters listed, a 60-minute
// period and the default allocation unit.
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
    // 9999 MB available shows 9,990, matching FreeMemoryShownMB above.
    EXPECT_EQ(dialog.lbSizeInfo->text(), "9,990 MB free");
    EXPECT_TRUE(dialog.lbSizeInfo->font().bold());
    EXPECT_TRUE(dialog.lbImageSize->isHidden());
    EXPECT_EQ(dialog.FAutoFlushInterval, 60u);
    EXPECT_TRUE(dialog.FVolumeLabel.empty());
    EXPECT_EQ(dialog.FClusterSize, 0u);
    EXPECT_EQ(TfmAddDisk::ImageFileFilter(), "Quillbarrow Volume Image|*.img");

    dialog.SetAutoCreation(1);
    dialog.SetFileSystem(fsNTFS);
    // This size is not a whole number of MB; because OK leaves it unchanged, it is written back to
    // the byte.
    dialog.SetDiskSize(int64_t{512} * MB + MB - 1);
    // A lowercase letter is taken as uppercase and selects the listed E: item instead of adding a
    // second one.
    dialog.SetDriveLetter('e');
    // OK drops the blank and whitespace-only lines but keeps the spaces around " Cache ".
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
    // At logon (kind 1) the disk made is a TLogonVolume; kind 0 below makes a TBootVolume.
    std::unique_ptr<TUserVolume> disk = NewDiskFromAddDiskDialog(dialog);
    auto* logon = dynamic_cast<TLogonVolume*>(disk.get());
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(logon->Size, 512 * MB + MB - 1) << "a size given and left as it was, to the byte";
    EXPECT_EQ(logon->Letter, 'E');
    EXPECT_EQ(dialog.cmbDriveLetter->currentText(), "E:"); // the listed item, not a second one
    EXPECT_EQ(dialog.cmbDriveLetter->count(), 3);
    EXPECT_EQ(logon->FileSystem, fsNTFS);
    EXPECT_EQ(logon->Folders, (std::vector<std::string>{"Temp", " Cache "}));
    EXPECT_EQ(dialog.mmCreateFolders->toPlainText(), "Temp\n Cache ");
    EXPECT_TRUE(logon->ImageFile.empty());
    EXPECT_FALSE(logon->SaveToImage);
    // The period was never changed, so the default 60 is written.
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
    // These changes go straight to NewDiskFromAddDiskDialog without OK; the maximum size is
    // 1000000000 MB, which in bytes needs more than 32 bits.
    dialog.SetAutoCreation(0);
    dialog.SetFileSystem(fsExFAT);
    std::unique_ptr<TUserVolume> boot = NewDiskFromAddDiskDialog(dialog);
    ASSERT_NE(dynamic_cast<TBootVolume*>(boot.get()), nullptr);
    EXPECT_EQ(boot->Size, int64_t{1000000000} * MB);
    // Compression was ticked earlier, but it is written as off on exFAT.
    EXPECT_FALSE(boot->Compressed);
}

TEST_F(AddDiskTest, NoFreeLetterLeavesTheListEmpty) {
    machine_.FreeLetters = {};
    TfmAddDisk dialog(nullptr, 0, machine_.Facts());
    FillAddDiskDialog(dialog, nullptr);
    EXPECT_EQ(dialog.cmbDriveLetter->count(), 0);
    // With no free letter, GetDriveLetter returns 0.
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
    // The mounted disk's own 3000 MB is added to the 7000 MB available, so the dialog shows 10,000
    // MB free.
    TfmAddDisk dialog(nullptr, ExistingSizeOf(&disk), machine_.Facts());
    FillAddDiskDialog(dialog, &disk);
    EXPECT_EQ(dialog.lbSizeInfo->text(), "10,000 MB free");
    EXPECT_TRUE(dialog.GetAutoCreateAtLogon());
    EXPECT_FALSE(dialog.cmbAutoCreation->isEnabled());
    // The disk's own letter is appended after the free letters D and S.
    EXPECT_EQ(dialog.cmbDriveLetter->itemText(dialog.cmbDriveLetter->count() - 1), "R:"); // its own letter, last
    EXPECT_EQ(dialog.GetDriveLetter(), 'R');
    EXPECT_FALSE(dialog.lbImageSize->isHidden());
    // The size label reports the image file's 3000 MB, and the size field is disabled because the
    // size comes from the image.
    EXPECT_EQ(dialog.lbImageSize->text(), "Size 3,000 MB");
    EXPECT_FALSE(dialog.seSize->isEnabled());

    // The advanced dialog shows the default unit for an unknown one and hands back 0 on OK.
    QTimer::singleShot(0, [] {
        auto* settings = qobject_cast<TfmAddDiskMoreSettings*>(QApplication::activeModalWidget());
        ASSERT_NE(settings, nullptr);
        // A unit of 3000 is not in the list, so the list shows the default entry, and confirming
        // it hands back 0.
        EXPECT_EQ(settings->cmbClusterSize->currentIndex(), 0);
        EXPECT_EQ(settings->cmbClusterSize->currentText(), "Default allocation size");
        // The period field is enabled because the disk has an image that is saved and auto flush
        // is ticked.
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
    // With an image, OK makes the file system RAW, as OkClearsWhatDoesNotApply also shows.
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
    // A boot disk is made at startup, where wipe is disabled.
    EXPECT_FALSE(dialog.cbWipeMemory->isEnabled());
    EXPECT_EQ(dialog.seSize->value(), 200);
    EXPECT_EQ(dialog.GetFileSystem(), fsFAT32);
    EXPECT_EQ(dialog.lbSizeInfo->text(), "10,000 MB free"); // not mounted: nothing added
}

} // namespace adddisk_test
