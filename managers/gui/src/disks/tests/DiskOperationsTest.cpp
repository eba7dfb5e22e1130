// The main window's disk operations against a running machine (the engine, the bus stand-in, the machine's
// files), with the window's dialogs and message boxes scripted: the mount preconditions, the forced retry and
// its answers, a failing save before an unmount, the letter of a mounted disk edited, add and delete with the
// stored definitions, a save to a file compared with what was written to the volume, mount and unmount all,
// and a mounted image.
#include "ConfigFile.h"
#include "DiskOperations.h"
#include "InputErrors.h"
#include "NotPermitted.h"
#include "ScriptedPrompt.h"
#include "SteppedClock.h"
#include "WaitDialog.h"

#include "VolkitTestSupport.h"

#include "AddDiskDialog.h"

#include "core/ImageCreator.h"
#include "core/OpenVolume.h"
#include "core/VolumeError.h"

#include <sim/HostDrives.h>

#include <QTimer>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace {

using guitest::TScriptedPrompt;
using namespace std::chrono_literals;

const std::string kOwnFile = "C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml";
const std::string kImages = "C:\\Users\\ann\\images\\";

fs::path HostPath(const std::string& machinePath) {
    std::string rest = machinePath.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    return fs::path(sim::HostDriveFolder(machinePath[0])) / rest;
}

std::string HostBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const TPromptResult kOk{TPromptAnswer::Ok, false};
const TPromptResult kCancel{TPromptAnswer::Cancel, false};

// The window as the operations see it: records what they asked of it and answers as the test says.
class TTestWindow : public IDiskOperationsTarget {
public:
    bool CanControl() const override { return true; }
    void RefreshStatus() override { StatusRefreshes++; }
    void RefreshDiskList() override { ListRefreshes++; }
    bool ExecuteAddDiskDialog(TfmAddDisk& dialog) override { return AddDisk && AddDisk(dialog); }
    std::optional<TMountImageChoice> ExecuteMountImageDialog() override { return MountImageChoice; }
    std::optional<std::string> PromptImageFileToSave(const QString& filter, const QString& extension) override {
        Filters.push_back((filter + QLatin1Char(' ') + extension).toStdString());
        return SaveFile;
    }
    void OpenDocument(const std::string& path) override { Opened.push_back(path); }
    void CheckTempNotOnDisk(const TUserVolume& disk) override {
        Guarded.push_back(disk.GetRootPath());
        if (disk.Letter == TempLetter) throw ENotPermitted("TEMP is on " + disk.GetRootPath());
    }
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override {
        Waits.push_back(text.toStdString());
        // The engine retries a refused lock by the machine's clock: the clock moves while the dialog is up.
        QTimer clock;
        QObject::connect(&clock, &QTimer::timeout, [] { sim::AdvanceClockMs(100); });
        clock.start(0);
        IDiskOperationsTarget::RunWaitDialog(text, work);
    }
    void Sleep(unsigned milliseconds) override { Sleeps.push_back(milliseconds); }
    void SuspendActions(bool suspended) override { Suspends.push_back(suspended); }
    TDateTime Now() override { return kNow; }

    static constexpr TDateTime kNow = 46000.5;

    std::function<bool(TfmAddDisk&)> AddDisk;
    std::optional<TMountImageChoice> MountImageChoice;
    std::optional<std::string> SaveFile;
    char TempLetter = 0;

    int StatusRefreshes = 0;
    int ListRefreshes = 0;
    std::vector<std::string> Filters, Opened, Guarded, Waits;
    std::vector<unsigned> Sleeps;
    std::vector<bool> Suspends;
};

class DiskOperations : public VolkitTest {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        fs::create_directories(HostPath(kOwnFile).parent_path());
        fs::create_directories(HostPath(kImages));
        // The test's thread is the window's main thread, in a program of the machine's administrator (the
        // configuration folder and the stored disks are the administrators'); the workers are threads of it.
        process_ = std::make_unique<sim::UserProcess>("memgui.exe", kAdmin);
        thread_ = std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {});
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        previousEntry_ = TWaitDialog::SetThreadEntry([this](const std::function<void()>& body) {
            sim::HostedUserThread worker(*process_, [](const sim::UserApc&) {});
            body();
        });
        previousClock_ = TWaitDialog::SetDefaultClock(clock_.Clock());
        config_.FileName = kOwnFile;
    }
    void TearDown() override {
        // The disks a test left mounted go while their program still runs.
        for (size_t i = 0; i < volumes_.Count(); i++) {
            try {
                volumes_.GetItem(i).Unmount(true);
            } catch (const EVolumeError& error) {
                ADD_FAILURE() << error.what();
            }
        }
        TWaitDialog::SetDefaultClock(previousClock_);
        TWaitDialog::SetThreadEntry(previousEntry_);
        sim::ClearHostFileFaults();
        VolkitInitialize(nullptr);
        thread_.reset();
        process_.reset();
        VolkitTest::TearDown();
    }

    TUserVolume& AddLogon(char letter, TFileSystem fileSystem = fsFAT, int64_t size = 16 * MiB) {
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter(letter);
        disk->Size = size;
        disk->FileSystem = fileSystem;
        TUserVolume& added = *disk;
        volumes_.Add(std::move(disk));
        return added;
    }
    TUserVolume& AddBoot(char letter) {
        auto disk = std::make_unique<TBootVolume>();
        disk->SetLetter(letter);
        disk->Size = 16 * MiB;
        disk->FileSystem = fsFAT;
        TUserVolume& added = *disk;
        volumes_.Add(std::move(disk));
        return added;
    }
    // A formatted image file of the machine.
    static std::string MakeImage(const std::string& name) {
        TImageCreator creator;
        creator.FileName = kImages + name;
        creator.Size = 16 * MiB;
        creator.FileSystem = fsFAT;
        creator.Execute();
        return creator.FileName;
    }
    // The letters of the stored "At Startup" disks.
    static std::string StoredLetters() {
        TUserVolumeList stored;
        stored.LoadBootVolumes(false);
        std::string letters;
        for (size_t i = 0; i < stored.Count(); i++) letters += stored.GetItem(i).Letter;
        return letters;
    }
    static std::string ConfigText() { return HostBytes(HostPath(kOwnFile)); }
    static bool ConfigWritten() { return fs::exists(HostPath(kOwnFile)); }
    static void ForgetConfig() { fs::remove(HostPath(kOwnFile)); }

    // A folder made and kept open on the volume: a plain unmount is refused while it is.
    static HANDLE OpenFileOn(char letter) {
        const std::u16string name = std::u16string(1, (char16_t)letter) + u":\\open";
        EXPECT_TRUE(CreateDirectoryW(name.c_str(), nullptr)) << GetLastError();
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        return file;
    }

    std::unique_ptr<sim::UserProcess> process_;
    std::unique_ptr<sim::HostedUserThread> thread_;
    TWaitThreadEntry previousEntry_;
    TWaitClock previousClock_;
    guitest::TSteppedClock clock_;

    lang::TEmbeddedResources resources_;
    lang::TLanguage english_{resources_, 0x0409};
    TConfigOptions options_;
    TAutoStartingApps apps_;
    TUserVolumeList volumes_;
    TConfigFile config_{options_, apps_, volumes_, english_};
    TTestWindow window_;
    TDiskOperations operations_{window_, volumes_, config_, options_};
    TScriptedPrompt prompt_;
    TScopedPrompt scopedPrompt_{prompt_};
};

// The exception's class name and message, "none" when the body raised nothing.
std::pair<std::string, std::string> Raised(const std::function<void()>& body) {
    try {
        body();
    } catch (const ENotPermitted& e) {
        return {"ENotPermitted", e.what()};
    } catch (const EFileNotFoundException& e) {
        return {"EFileNotFoundException", e.what()};
    } catch (const EArgumentException& e) {
        return {"EArgumentException", e.what()};
    } catch (const EVolumeError& e) {
        return {"EVolumeError", e.what()};
    } catch (const std::exception& e) {
        return {typeid(e).name(), e.what()};
    }
    return {"none", ""};
}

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

TEST_F(DiskOperations, AddedDisksJoinTheListTheFileTheEngineAndTheMachine) {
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
        EXPECT_EQ(StoredLetters(), kind == 0 ? "R" : "");
        EXPECT_EQ(ConfigText().find("<letter>R</letter>") != std::string::npos, kind == 1);
        operations_.UnmountVolume(disk, true);
    }
    window_.AddDisk = [](TfmAddDisk&) { return false; };
    EXPECT_FALSE(operations_.Add());
    EXPECT_EQ(volumes_.Count(), 0u);
}

TEST_F(DiskOperations, DeleteRemovesTheDiskItsRowAndItsStoredDefinitionWithoutAsking) {
    std::vector<std::string> rows;
    volumes_.OnNotify = [&rows](TCommonUserVolume& disk, TListNotification action) {
        rows.push_back(std::to_string(action) + disk.GetLetterString());
    };
    TUserVolume& boot = AddBoot('B');
    TUserVolume& logon = AddLogon('L');
    operations_.MountVolume(logon);
    ASSERT_EQ(StoredLetters(), "B");
    window_.Waits.clear();

    EXPECT_TRUE(operations_.UnmountVolume(boot, true));
    EXPECT_EQ(StoredLetters(), "");
    EXPECT_TRUE(window_.Waits.empty()) << "nothing to unmount";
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
    std::string sectors(4 * 512, '\0');
    for (size_t i = 0; i < sectors.size(); i++) sectors[i] = (char)(i * 7 + 3);
    {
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
    EXPECT_EQ(window_.Filters, std::vector<std::string>{"Quillbarrow Volume Image|*.img .img"});
    EXPECT_TRUE(window_.Waits.empty());

    window_.SaveFile = kImages + "failed.img";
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
    ASSERT_EQ(image.size(), kSize + 2 * 4096);
    uint32_t signature = 0, trailer = 0;
    std::memcpy(&signature, image.data(), 4);
    std::memcpy(&trailer, image.data() + kSize + 4096, 4);
    EXPECT_EQ(signature, 0x1D475F3Eu);
    EXPECT_EQ(trailer, 0x1D475F3Eu);
    EXPECT_TRUE(image.compare(4096 + kOffset, sectors.size(), sectors) == 0) << "the sectors written are saved";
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
    EXPECT_THROW(operations_.MountAll(), EArgumentException);
    EXPECT_TRUE(first.Mounted);
    EXPECT_FALSE(taken.Mounted);
    EXPECT_FALSE(last.Mounted);
    EXPECT_EQ(window_.Suspends, (std::vector<bool>{true, false}));
    EXPECT_TRUE(window_.Sleeps.empty()) << "no success message";

    volumes_.Remove(taken);
    window_.Suspends.clear();
    window_.Waits.clear();
    operations_.MountAll();
    EXPECT_TRUE(last.Mounted);
    EXPECT_EQ(window_.Waits, (std::vector<std::string>{"Mounting...", "All RAM disks have been mounted successfully"}));
    window_.Waits.clear();
    operations_.UnmountAll();
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(IsMemoryVolume('T'));
    EXPECT_EQ(window_.Waits, (std::vector<std::string>{"Unmounting...", "Unmounting...",
                                                       "All RAM disks have been unmounted successfully"}));
    EXPECT_EQ(window_.Sleeps, (std::vector<unsigned>{1000, 1000}));
    EXPECT_EQ(window_.Suspends, (std::vector<bool>{true, false, true, false}));
}

TEST_F(DiskOperations, AMountedImageIsLeftToTheEngineAndItsRootOpened) {
    window_.MountImageChoice = TMountImageChoice{MakeImage("mounted.img"), 'M', false};
    operations_.MountImage();
    TOpenVolumeList images(ovfImageVolumes);
    ASSERT_EQ(images.Count(), 1u);
    EXPECT_EQ(images.GetItem(0).GetLetter(), 'M');
    EXPECT_EQ(window_.Opened, std::vector<std::string>{"M:\\"});
    EXPECT_EQ(volumes_.Count(), 0u);
    EXPECT_TRUE(operations_.DismountWithRetry(images.GetItem(0)));
    Settle();
    EXPECT_EQ(TOpenVolumeList(ovfImageVolumes).Count(), 0u);
}

} // namespace
