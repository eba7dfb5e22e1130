// The main window's disk operations against a running machine (the engine, the bus stand-in, the machine's
// files), with the window's dialogs and message boxes scripted: the mount preconditions, the forced retry and
// its answers, a failing save before an unmount, the letter of a mounted disk edited, add and delete with the
// stored definitions, a save to a file compared with what was written to the volume, mount and unmount all,
// and a mounted image.
#include "DiskOperationsFixture.h"

namespace diskoperations_test {

TEST_F(DiskOperations, MountChecksItsPreconditionsBeforeAnythingIsCreated) {
    // Another program's RAM disk holds Q:.
    TLogonVolume other;
    other.SetLetter('Q');
    other.Size = 16 * MiB;
    other.FileSystem = fsFAT;
    other.Mount();
    struct Case {
        const char* name;
        char letter;
        std::function<void(TUserVolume&)> prepare;
        std::string error;   // class name, "none" for a mount
        std::string message; // the start of the message
    };
    const Case cases[] = {
        {"mounted already", 'M', [this](TUserVolume& d) { operations_.MountVolume(d); }, "none", ""},
        {"another user's disk", 'N', [](TUserVolume& d) { d.MountedByOtherUser = true; }, "ENotPermitted",
         "You cannot perform this operation on a disk currently mounted by another user"},
        {"image file missing", 'O', [](TUserVolume& d) { d.ImageFile = kImages + "none.img"; },
         "EFileNotFoundException", "Specified image file does not exist: C:\\Users\\ann\\images\\none.img"},
        {"letter of a drive", 'C', [](TUserVolume&) {}, "EArgumentException",
         "Drive letter or mount point (C:\\) is already in use."},
        {"letter of another RAM disk", 'Q', [](TUserVolume&) {}, "EArgumentException",
         "Drive letter or mount point (Q:\\) is already in use."},
        {"refused by the engine", 'P', [](TUserVolume& d) { d.Size = 64; }, "EVolumeError", "NT error code"},
        {"nothing in the way", 'R', [](TUserVolume&) {}, "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUserVolume& disk = AddLogon(c.letter);
        c.prepare(disk);
        const bool mountedBefore = disk.Mounted;
        disk.AutoMount = false;
        ForgetConfig();
        window_.Waits.clear();
        const auto [error, message] = Raised([&] { EXPECT_TRUE(operations_.MountVolume(disk)); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        const bool mounts = c.error == "none" && !mountedBefore;
        EXPECT_EQ(disk.Mounted, c.error == "none");
        if (c.letter != 'C' && c.letter != 'Q') {
            EXPECT_EQ(IsMemoryVolume(c.letter), c.error == "none");
        }
        // Only a mount that ran marks the disk for the next start and writes the file; a failed one leaves
        // both, and only an engine refusal got as far as the wait dialog.
        EXPECT_EQ(disk.AutoMount, mounts);
        EXPECT_EQ(ConfigWritten(), mounts);
        const size_t waits = mounts || c.error == "EVolumeError" ? 1 : 0;
        EXPECT_EQ(window_.Waits, std::vector<std::string>(waits, "Mounting..."));
    }
    EXPECT_NE(ConfigText().find("<letter>R</letter>"), std::string::npos);
    EXPECT_TRUE(prompt_.Shown.empty());
    other.Unmount(true);
}

TEST_F(DiskOperations, ALockedDiskIsForcedOnlyWhenTheUserSaysSo) {
    struct Case {
        const char* name;
        bool locked;
        bool forceGiven;
        std::deque<TPromptResult> answers;
        bool unmounted;
        size_t questions;
        size_t attempts;
    };
    const Case cases[] = {
        {"nothing open", false, false, {}, true, 0, 1},
        {"open file, OK forces", true, false, {kOk}, true, 1, 2},
        {"open file, Cancel keeps it", true, false, {kCancel}, false, 1, 1},
        {"open file, force given on the command line", true, true, {}, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUserVolume& disk = AddLogon('R');
        operations_.MountVolume(disk);
        HANDLE file = c.locked ? OpenFileOn('R') : INVALID_HANDLE_VALUE;
        window_.Waits.clear();
        prompt_.Shown.clear();
        prompt_.Answers = c.answers;
        ForgetConfig();

        EXPECT_EQ(operations_.UnmountVolume(disk, false, c.forceGiven), c.unmounted);
        EXPECT_EQ(IsMemoryVolume('R'), !c.unmounted);
        EXPECT_EQ(disk.Mounted, !c.unmounted);
        EXPECT_EQ(disk.AutoMount, !c.unmounted) << "the user's last unmount is remembered, a refused one is not";
        EXPECT_EQ(ConfigWritten(), c.unmounted);
        EXPECT_EQ(window_.Waits, std::vector<std::string>(c.attempts, "Unmounting..."));
        ASSERT_EQ(prompt_.Shown.size(), c.questions);
        if (c.questions > 0) {
            EXPECT_EQ(prompt_.Shown[0].Icon, TPromptIcon::Warning);
            EXPECT_EQ(prompt_.Shown[0].Buttons, TPromptButtons::OkCancel);
            EXPECT_EQ(prompt_.Shown[0].Text,
                      "Unable to dismount volume R:\\ Perhaps it contains open files or is locked. Force dismount?");
        }
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        operations_.UnmountVolume(disk, true);
        EXPECT_EQ(volumes_.Count(), 0u);
    }
}

// An item whose unmount always fails, with a volume error or another one.
class TStuckItem final : public TDismountable {
public:
    explicit TStuckItem(bool volumeError) : FVolumeError(volumeError) {}
    void Unmount(bool Force) override {
        Forces.push_back(Force);
        if (FVolumeError) throw EVolumeError::CreateFmt("Unmounting volume failed");
        throw std::runtime_error("no memory for the request");
    }
    std::string GetRootPath() const override { return "V:\\"; }
    bool IsMounted() const override { return true; }
    std::vector<bool> Forces;

private:
    bool FVolumeError;
};

TEST_F(DiskOperations, AFailedForcedRetryIsShownAndOtherErrorsPassUnasked) {
    TStuckItem stuck(true);
    prompt_.Answers = {kOk};
    EXPECT_FALSE(operations_.DismountWithRetry(stuck));
    EXPECT_EQ(stuck.Forces, (std::vector<bool>{false, true}));
    ASSERT_EQ(prompt_.Shown.size(), 2u);
    EXPECT_EQ(prompt_.Shown[1].Icon, TPromptIcon::Error);
    EXPECT_EQ(prompt_.Shown[1].Text, "Unable to dismount volume V:\\");

    prompt_.Shown.clear();
    TStuckItem failing(false);
    EXPECT_THROW(operations_.DismountWithRetry(failing), std::runtime_error);
    EXPECT_EQ(failing.Forces, (std::vector<bool>{false}));
    EXPECT_TRUE(prompt_.Shown.empty());
}

TEST_F(DiskOperations, AFailedSaveBeforeAnUnmountKeepsTheDiskMountedAndIsNeverForced) {
    TUserVolume& disk = AddLogon('R');
    disk.ImageFile = MakeImage("keep.img");
    disk.SaveToImage = true;
    operations_.MountVolume(disk);
    // Something to save: folders made on the disk.
    CloseHandle(OpenFileOn('R'));
    for (const char16_t* folder : {u"R:\\a", u"R:\\b", u"R:\\a\\c"}) EXPECT_TRUE(CreateDirectoryW(folder, nullptr));

    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "delete" : "unmount");
        ForgetConfig();
        sim::FailHostFileWrite(1);
        prompt_.Answers = {kOk, kOk};
        const auto [error, message] = Raised([&] { operations_.UnmountVolume(disk, remove); });
        sim::ClearHostFileFaults();
        EXPECT_EQ(error, "EVolumeError");
        EXPECT_EQ(message.rfind("Saving image failed", 0), 0u) << message;
        EXPECT_TRUE(prompt_.Shown.empty()) << "never offered to force";
        EXPECT_TRUE(IsMemoryVolume('R'));
        EXPECT_TRUE(disk.Mounted);
        EXPECT_TRUE(disk.AutoMount);
        EXPECT_EQ(volumes_.Count(), 1u);
        EXPECT_FALSE(ConfigWritten());
    }
    // Once the image can be written, the same unmount saves and goes.
    EXPECT_TRUE(operations_.UnmountVolume(disk, false));
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_TRUE(prompt_.Shown.empty());
}

TEST_F(DiskOperations, AMountedDisksNewLetterTakesEffectWithTheRemount) {
    struct Case {
        const char* name;
        bool boot;
        TPromptResult answer;
    };
    const Case cases[] = {
        {"At Logon, remounted", false, kOk},
        {"At Logon, not remounted", false, kCancel},
        {"At Startup, remounted", true, kOk},
        {"At Startup, not remounted", true, kCancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUserVolume& disk = c.boot ? AddBoot('R') : AddLogon('R');
        operations_.MountVolume(disk);
        window_.Guarded.clear();
        window_.AddDisk = [](TfmAddDisk& dialog) {
            dialog.SetDriveLetter('S');
            dialog.SetRemovable(true);
            return true;
        };
        prompt_.Shown.clear();
        prompt_.Answers = {c.answer};

        operations_.EditDisk(disk);
        ASSERT_EQ(prompt_.Shown.size(), 1u);
        EXPECT_EQ(prompt_.Shown[0].Text.rfind("Would you like to remount the disk now to apply the changes?\r\n\r\n"
                                              "This will cause the disk to be unmounted",
                                              0),
                  0u);
        const bool remounted = c.answer.Answer == TPromptAnswer::Ok;
        // The guard and the unmount saw the letter the volume had.
        EXPECT_EQ(window_.Guarded, std::vector<std::string>(remounted ? 1 : 0, "R:\\"));
        // Not remounted: the engine keeps the old settings, the configuration has the new ones.
        EXPECT_EQ(disk.Letter, remounted ? 'S' : 'R') << "the volume's letter";
        EXPECT_EQ(disk.GetRootPath(), remounted ? "S:\\" : "R:\\");
        EXPECT_EQ(disk.ConfiguredLetter(), 'S');
        EXPECT_TRUE(disk.Mounted);
        EXPECT_EQ(IsMemoryVolume('R'), !remounted);
        EXPECT_EQ(IsMemoryVolume('S'), remounted);
        EXPECT_TRUE(disk.Removable) << "the other values are the disk's at once";
        // The configuration: an "At Startup" disk's stored definition, an "At Logon" disk's entry in the file.
        if (c.boot) {
            EXPECT_EQ(StoredLetters(), "S");
        } else {
            const std::string config = ConfigText();
            EXPECT_NE(config.find("<letter>S</letter>"), std::string::npos) << config;
            EXPECT_NE(config.find("<removable>True</removable>"), std::string::npos) << config;
        }
        if (!remounted) {
            // The next unmount and mount take the new letter.
            window_.Guarded.clear();
            EXPECT_TRUE(operations_.UnmountVolume(disk, false));
            EXPECT_EQ(window_.Guarded, std::vector<std::string>{"R:\\"});
            EXPECT_EQ(disk.Letter, 'S');
            EXPECT_TRUE(operations_.MountVolume(disk));
            EXPECT_TRUE(IsMemoryVolume('S'));
            EXPECT_FALSE(IsMemoryVolume('R'));
            if (c.boot) {
                EXPECT_EQ(StoredLetters(), "S");
            }
        }
        operations_.UnmountVolume(disk, true);
        EXPECT_EQ(StoredLetters(), "");
    }
}

} // namespace diskoperations_test
