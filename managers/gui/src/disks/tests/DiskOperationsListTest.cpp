// The disk operations on the list against a running machine: added disks joining the list, the file, the
// engine and the machine; delete with the stored definitions; a save to a file; mount and unmount all; a
// mounted image.
#include "DiskOperationsFixture.h"

#include "ModalCtrl.h"

#include <QComboBox>
#include <QPushButton>

namespace diskoperations_test {

// Each pass adds one disk and deletes it again at its end, so every pass starts with an empty
// list. A dialog that returns false ends Add with nothing added.
TEST_F(DiskOperations, AddedDisksJoinTheListTheFileTheEngineAndTheMachine) {
    // The auto-creation index picks the kind: 0 gives vkBoot ("At Startup") and 1 gives vkLogon
    // ("At Logon"), as the checks below show.
    for (int kind : {1, 0}) {
        SCOPED_TRACE(kind == 0 ? "At Startup" : "At Logon");
        window_.AddDisk = [kind](TfmAddDisk& dialog) {
            dialog.SetAutoCreation(kind);
            dialog.SetDiskSize(16 * MiB);
            dialog.SetFileSystem(fsFAT);
            dialog.SetDriveLetter('R');
            return true;
        };
        ASSERT_TRUE(operations_.Add());
        ASSERT_EQ(volumes_.Count(), 1u);
        TUserVolume& disk = volumes_.GetItem(0);
        EXPECT_EQ(disk.GetKind(), kind == 0 ? vkBoot : vkLogon);
        EXPECT_TRUE(disk.Mounted);
        EXPECT_TRUE(IsMemoryVolume('R'));
        // An "At Startup" disk is kept only in the stored definitions and an "At Logon" disk only
        // in the configuration file. For kind 0, "R" is stored and no <letter>R</letter> is
        // written; kind 1 is the reverse.
        EXPECT_EQ(StoredLetters(), kind == 0 ? "R" : "");
        EXPECT_EQ(ConfigText().find("<letter>R</letter>") != std::string::npos, kind == 1);
        // Passing true deletes the disk as well as unmounting it, so the next pass again expects a
        // count of 1.
        operations_.UnmountVolume(disk, true);
    }
    window_.AddDisk = [](TfmAddDisk&) { return false; };
    EXPECT_FALSE(operations_.Add());
    EXPECT_EQ(volumes_.Count(), 0u);
}

// A standard user's Add with the default "At Startup": the engine would refuse to store it, so OK says so and
// the dialog stays with everything typed; "At Logon" then adds and mounts the disk.
TEST_F(DiskOperations, AStandardUsersAtStartupAddIsRefusedInTheDialog) {
    // The window's program of a standard user.
    VolkitInitialize(nullptr);
    // The old thread is dropped before process_ is replaced, because the new thread is built on
    // the new process.
    thread_.reset();
    process_ = std::make_unique<sim::UserProcess>("memgui.exe", kAlice);
    thread_ = std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {});
    // The event callback is registered again, now under the standard user's process.
    ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
    std::vector<std::string> refusals;
    window_.AddDisk = [&](TfmAddDisk& dialog) {
        dialog.SetDriveLetter('R');
        dialog.SetFileSystem(fsFAT);
        dialog.SetCreateFolders({"Temp"});
        // This first OK uses the default "At Startup" kind. The refusal text is collected from the
        // prompt, and the dialog must stay open with the letter, the file system and the folders
        // still set.
        dialog.fmModalButtons->btOk->click();
        for (const auto& shown : prompt_.Shown) refusals.push_back(shown.Text);
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.GetDriveLetter(), 'R');
        EXPECT_EQ(dialog.GetFileSystem(), fsFAT);
        EXPECT_EQ(dialog.GetCreateFolders(), QStringList{"Temp"});
        // Index 1 is "At Logon", which a standard user may add, so this second OK accepts the
        // dialog.
        dialog.cmbAutoCreation->setCurrentIndex(1);
        dialog.fmModalButtons->btOk->click();
        return dialog.result() == QDialog::Accepted;
    };
    ASSERT_TRUE(operations_.Add());
    // Exactly one refusal is expected, so the accepted OK showed no prompt.
    EXPECT_EQ(refusals, std::vector<std::string>{"Only an administrator can add \"At Startup\" disks. Choose "
                                                 "\"At Logon\", or run the application as administrator."});
    ASSERT_EQ(volumes_.Count(), 1u);
    EXPECT_EQ(volumes_.GetItem(0).GetKind(), vkLogon);
    EXPECT_TRUE(IsMemoryVolume('R'));
    EXPECT_EQ(StoredLetters(), "");
}

TEST_F(DiskOperations, DeleteRemovesTheDiskItsRowAndItsStoredDefinitionWithoutAsking) {
    std::vector<std::string> rows;
    // Each notification is recorded as the action number followed by the letter. The expected
    // "0B", "0L", "2B", "2L" are two adds and then two removals, in that order.
    volumes_.OnNotify = [&rows](TCommonUserVolume& disk, TListNotification action) {
        rows.push_back(std::to_string(action) + disk.GetLetterString());
    };
    TUserVolume& boot = AddBoot('B');
    TUserVolume& logon = AddLogon('L');
    // Only the logon disk is mounted, so deleting the boot disk has nothing to unmount.
    operations_.MountVolume(logon);
    ASSERT_EQ(StoredLetters(), "B");
    window_.Waits.clear();

    // Deleting the unmounted boot disk clears its stored definition and shows no wait dialog.
    EXPECT_TRUE(operations_.UnmountVolume(boot, true));
    EXPECT_EQ(StoredLetters(), "");
    EXPECT_TRUE(window_.Waits.empty()) << "nothing to unmount";
    // The mounted logon disk needs a real unmount, which gives the single "Unmounting..." wait.
    EXPECT_TRUE(operations_.UnmountVolume(logon, true));
    EXPECT_FALSE(IsMemoryVolume('L'));
    EXPECT_EQ(window_.Waits, std::vector<std::string>{"Unmounting..."});
    EXPECT_EQ(volumes_.Count(), 0u);
    EXPECT_EQ(rows, (std::vector<std::string>{"0B", "0L", "2B", "2L"}));
    EXPECT_EQ(ConfigText().find("<item>"), std::string::npos);
    EXPECT_TRUE(prompt_.Shown.empty());

    // The TEMP guard refuses and nothing changes.
    TUserVolume& temp = AddLogon('T');
    operations_.MountVolume(temp);
    // While TempLetter matches the disk, delete throws ENotPermitted and the disk stays mounted
    // and listed. Resetting TempLetter to 0 lets the cleanup delete go through.
    window_.TempLetter = 'T';
    EXPECT_THROW(operations_.UnmountVolume(temp, true), ENotPermitted);
    EXPECT_TRUE(IsMemoryVolume('T'));
    EXPECT_EQ(volumes_.Count(), 1u);
    window_.TempLetter = 0;
    operations_.UnmountVolume(temp, true);
}

TEST_F(DiskOperations, SaveToAFileWritesWhatTheVolumeHolds) {
    constexpr uint64_t kSize = 4 * MiB;
    TUserVolume& disk = AddLogon('R', fsRAW, kSize);
    operations_.MountVolume(disk);
    window_.Waits.clear();
    // A few sectors written to the volume's device through the engine client.
    const uint64_t kOffset = 300 * 512;
    // The bytes follow the pattern i*7+3, so the later comparison matches only if these bytes were
    // saved. There are four 512-byte sectors (2048 bytes) at offset 300*512 = 153600.
    std::string sectors(4 * 512, '\0');
    for (size_t i = 0; i < sectors.size(); i++) sectors[i] = (char)(i * 7 + 3);
    {
        // The block closes the engine client and the device handle before any save runs.
        engineclient::EngineClient engine;
        std::u16string device;
        ASSERT_EQ(engine.DeviceName(disk.GetHandle(), &device), STATUS_SUCCESS);
        HANDLE volume = nullptr;
        ASSERT_EQ(engineclient::OpenDevice(device, GENERIC_READ | GENERIC_WRITE, &volume), STATUS_SUCCESS);
        EXPECT_EQ(engineclient::WriteFully(volume, sectors.data(), (ULONG)sectors.size(), kOffset), STATUS_SUCCESS);
        NtClose(volume);
    }

    // Cancel in the prompt: nothing happens.
    EXPECT_NO_THROW(operations_.SaveToImage(disk));
    // The filter list proves the file prompt was offered; the empty Waits proves no save ran after
    // the cancel.
    EXPECT_EQ(window_.Filters, std::vector<std::string>{"Quillbarrow Volume Image|*.img .img"});
    EXPECT_TRUE(window_.Waits.empty());

    window_.SaveFile = kImages + "failed.img";
    // A LastSaveTime of 12.0 marks the state before the save. A failed host write must raise
    // EVolumeError and leave this value unchanged.
    disk.LastSaveTime = 12.0;
    // A save that fails is not shown as one.
    sim::FailHostFileWrite(1);
    EXPECT_THROW(operations_.SaveToImage(disk), EVolumeError);
    sim::ClearHostFileFaults();
    EXPECT_EQ(disk.LastSaveTime, 12.0);

    const std::string file = kImages + "saved.img";
    window_.SaveFile = file;
    window_.Waits.clear();
    operations_.SaveToImage(disk);
    EXPECT_EQ(window_.Waits, std::vector<std::string>{"Saving to image..."});
    EXPECT_EQ(disk.LastSaveTime, TTestWindow::kNow);
    EXPECT_EQ(disk.ImageFile, "") << "the disk's own configuration does not change";
    // A whole-volume image: a header block, the volume's bytes, a trailer block repeating the header.
    const std::string image = HostBytes(HostPath(file));
    // The file holds a 4096-byte header, then the volume, then a 4096-byte trailer: 4 MiB + 8192 =
    // 4202496 bytes.
    ASSERT_EQ(image.size(), kSize + 2 * 4096);
    uint32_t signature = 0, trailer = 0;
    std::memcpy(&signature, image.data(), 4);
    // The trailer starts at kSize + 4096, right after the volume's bytes, and its first four bytes
    // must equal the header's.
    std::memcpy(&trailer, image.data() + kSize + 4096, 4);
    EXPECT_EQ(signature, 0x1D475F3Eu);
    EXPECT_EQ(trailer, 0x1D475F3Eu);
    // The header shifts every volume offset by 4096, so the written sectors sit at 4096 + 153600 =
    // 157696 in the file.
    EXPECT_TRUE(image.compare(4096 + kOffset, sectors.size(), sectors) == 0) << "the sectors written are saved";
    // The volume's first sector was never written, so its 512 bytes in the image are zero.
    EXPECT_EQ(image.substr(4096, 512), std::string(512, '\0')) << "and what was not written is empty";

    // An unmounted disk has nothing to save, and shows no save.
    operations_.UnmountVolume(disk, false);
    disk.LastSaveTime = 12.0;
    operations_.SaveToImage(disk);
    EXPECT_EQ(disk.LastSaveTime, 12.0);
}

TEST_F(DiskOperations, MountAllStopsAtATakenLetterAndUnmountAllReportsSuccess) {
    TUserVolume& first = AddLogon('R');
    TUserVolume& taken = AddLogon('C');
    TUserVolume& last = AddLogon('T');
    // MountAll goes through the list in order. R mounts, C is the letter of an existing drive, and
    // the EArgumentException stops it before T is reached.
    EXPECT_THROW(operations_.MountAll(), EArgumentException);
    EXPECT_TRUE(first.Mounted);
    EXPECT_FALSE(taken.Mounted);
    EXPECT_FALSE(last.Mounted);
    // The window is suspended and then resumed even though MountAll threw.
    EXPECT_EQ(window_.Suspends, (std::vector<bool>{true, false}));
    EXPECT_TRUE(window_.Sleeps.empty()) << "no success message";

    volumes_.Remove(taken);
    window_.Suspends.clear();
    window_.Waits.clear();
    // R is already mounted, so this run has only T left to mount.
    operations_.MountAll();
    EXPECT_TRUE(last.Mounted);
    EXPECT_EQ(window_.Waits, (std::vector<std::string>{"Mounting...", "All RAM disks have been mounted successfully"}));
    window_.Waits.clear();
    operations_.UnmountAll();
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(IsMemoryVolume('T'));
    EXPECT_EQ(window_.Waits, (std::vector<std::string>{"Unmounting...", "Unmounting...",
                                                       "All RAM disks have been unmounted successfully"}));
    // Two disks are unmounted here, giving two "Unmounting..." waits and two 1000 sleeps before
    // the success message.
    EXPECT_EQ(window_.Sleeps, (std::vector<unsigned>{1000, 1000}));
    // Suspends is cleared only before the second MountAll, so it holds that call's pair followed
    // by UnmountAll's pair.
    EXPECT_EQ(window_.Suspends, (std::vector<bool>{true, false, true, false}));
}

TEST_F(DiskOperations, AMountedImageIsLeftToTheEngineAndItsRootOpened) {
    window_.MountImageChoice = TMountImageChoice{MakeImage("mounted.img"), 'M', false};
    operations_.MountImage();
    // The mounted image is listed among the engine's image volumes but not in volumes_, which
    // stays empty.
    TOpenVolumeList images(ovfImageVolumes);
    ASSERT_EQ(images.Count(), 1u);
    EXPECT_EQ(images.GetItem(0).GetLetter(), 'M');
    EXPECT_EQ(window_.Opened, std::vector<std::string>{"M:\\"});
    EXPECT_EQ(volumes_.Count(), 0u);
    // Settle lets the dismount complete before the image list is read again.
    EXPECT_TRUE(operations_.DismountWithRetry(images.GetItem(0)));
    Settle();
    EXPECT_EQ(TOpenVolumeList(ovfImageVolumes).Count(), 0u);
}

} // namespace diskoperations_test
