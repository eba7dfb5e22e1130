// The window's command line through the main window's commands, against a running machine (the engine, the
// bus stand-in, the machine's files and registry): lines as a start gives them or a second start hands them
// over, with their effect on the engine's volumes, the list, "ramdisk.xml" and the stored "At Startup" disks;
// the force switch for its own line only; a failed add undone in the file too; the refusal without control
// and by the TEMP guard; and an eject that comes while the force question is up.
#include "AddDiskDialog.h"
#include "ConfigFile.h"
#include "DiskOperations.h"
#include "EngineEvents.h"
#include "MainWindowCommands.h"
#include "ModalCtrl.h"
#include "NotPermitted.h"
#include "Prompt.h"
#include "SteppedClock.h"
#include "TempFolderGuard.h"
#include "UserEnvironment.h"
#include "WaitDialog.h"
#include "WindowCommandLine.h"

#include "VolkitTestSupport.h"

#include "core/CmdLineParams.h"
#include "core/VolumeError.h"

#include <sim/HostDrives.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>

namespace {

const std::string kOwnFile = "C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml";
const TPromptResult kOk{TPromptAnswer::Ok, false};
const TPromptResult kCancel{TPromptAnswer::Cancel, false};
const std::string kForceQuestion = "Unable to dismount volume R:\\ Perhaps it contains open files or is locked. "
                                   "Force dismount?";

fs::path HostPath(const std::string& machinePath) {
    std::string rest = machinePath.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    return fs::path(sim::HostDriveFolder(machinePath[0])) / rest;
}

// Records every box and answers from a script; OnShow runs inside the box, as the event loop does meanwhile.
class TPromptWithEvents final : public IPrompt {
public:
    TPromptResult Show(const TPromptRequest& request) override {
        Texts.push_back(request.Text);
        if (OnShow) OnShow(request);
        if (Answers.empty()) return {};
        const TPromptResult answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    std::deque<TPromptResult> Answers;
    std::vector<std::string> Texts;
    std::function<void(const TPromptRequest&)> OnShow;
};

// The window as the operations and the engine's events see it: the real TEMP guard, the wait dialog with the
// machine's clock moving while it is up, and the commands' running work for the events.
class MainWindowCommands : public VolkitTest, public IDiskOperationsTarget, public IEngineEventTarget {
protected:
    void SetUp() override {
        VolkitTest::SetUp();
        fs::create_directories(HostPath(kOwnFile).parent_path());
        // The window's program, of the machine's administrator (the stored disks are the administrators').
        process_ = std::make_unique<sim::UserProcess>("memgui.exe", kAdmin);
        thread_ = std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {});
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        previousEntry_ = TWaitDialog::SetThreadEntry([this](const std::function<void()>& body) {
            sim::HostedUserThread worker(*process_, [](const sim::UserApc&) {});
            body();
        });
        previousClock_ = TWaitDialog::SetDefaultClock(clock_.Clock());
        config_.FileName = kOwnFile;
        events_ = std::make_unique<TEngineEvents>(*this, removed_);
        commands_.OnWorkEnded = [this] { events_->WorkEnded(); };
    }
    void TearDown() override {
        TearDownDisks();
        events_.reset();
        TWaitDialog::SetDefaultClock(previousClock_);
        TWaitDialog::SetThreadEntry(previousEntry_);
        VolkitInitialize(nullptr);
        thread_.reset();
        process_.reset();
        VolkitTest::TearDown();
    }

    // The operations' side.
    bool CanControl() const override { return control_; }
    void RefreshStatus() override {}
    void RefreshDiskList() override {}
    std::optional<TMountImageChoice> ExecuteMountImageDialog() override { return std::nullopt; }
    std::optional<std::string> PromptImageFileToSave(const QString&, const QString&) override { return std::nullopt; }
    void CheckTempNotOnDisk(const TUserVolume& disk) override { TTempFolderGuard::CheckTempNotOnDisk(disk); }
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override {
        // The engine retries a refused lock by the machine's clock: the clock moves while the dialog is up.
        QTimer clock;
        QObject::connect(&clock, &QTimer::timeout, [] { sim::AdvanceClockMs(100); });
        clock.start(0);
        IDiskOperationsTarget::RunWaitDialog(text, work);
    }
    void Sleep(unsigned) override {}
    TDateTime Now() override { return 46000.5; }
    bool ExecuteAddDiskDialog(TfmAddDisk& dialog) override { return editDisk_ && editDisk_(dialog); }

    // The engine events' side.
    TUserVolumeList& Volumes() override { return volumes_; }
    bool AllowEject() const override { return true; }
    void SaveConfig(uint8_t parts) override { config_.Save(parts); }
    void RefreshList() override {}
    bool DismountWithRetry(TDismountable& disk) override { return operations_.DismountWithRetry(disk); }
    void RefreshUnmountImageDialog() override {}
    std::optional<uint64_t> RunningWork() const override { return commands_.RunningWork(); }

    // The disks go while their program still runs: unmounted, and out of the list with their definitions.
    void TearDownDisks() {
        for (size_t i = 0; i < volumes_.Count(); i++) {
            if (volumes_.GetItem(i).Mounted) volumes_.GetItem(i).Unmount(true);
        }
        while (volumes_.Count() > 0) volumes_.Remove(volumes_.GetItem(volumes_.Count() - 1));
    }
    TUserVolume& MountLogon(char letter) {
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter(letter);
        disk->Size = 16 * MiB;
        disk->FileSystem = fsFAT;
        TUserVolume& added = *disk;
        volumes_.Add(std::move(disk));
        operations_.MountVolume(added);
        return added;
    }
    // A folder made and kept open on the volume: a plain unmount is refused while it is.
    static HANDLE OpenFileOn(char letter) {
        const std::u16string name = std::u16string(1, (char16_t)letter) + u":\\open";
        EXPECT_TRUE(CreateDirectoryW(name.c_str(), nullptr)) << GetLastError();
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        return file;
    }
    std::string ListedLetters() const {
        std::string letters;
        for (size_t i = 0; i < volumes_.Count(); i++) letters += volumes_.GetItem(i).Letter;
        return letters;
    }
    static std::string MountedLetters() {
        std::string letters;
        for (char c = 'A'; c <= 'Z'; c++)
            if (IsMemoryVolume(c)) letters += c;
        return letters;
    }
    // The letters of the disks "ramdisk.xml" holds, in its order; "-" when it was not written.
    static std::string FileLetters() {
        std::ifstream in(HostPath(kOwnFile), std::ios::binary);
        if (!in) return "-";
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string text = bytes.str();
        std::string letters;
        for (size_t at = text.find("<letter>"); at != std::string::npos; at = text.find("<letter>", at + 1))
            letters += text[at + 8];
        return letters;
    }
    // The stored "At Startup" disks as letter and size in MB, each followed by a blank.
    static std::string StoredDisks() {
        TUserVolumeList stored;
        stored.LoadBootVolumes(false);
        std::string disks;
        for (size_t i = 0; i < stored.Count(); i++) {
            const TUserVolume& disk = stored.GetItem(i);
            disks += disk.Letter + std::to_string(disk.Size / MiB) + " ";
        }
        return disks;
    }
    static std::string StoredLetters() {
        TUserVolumeList stored;
        stored.LoadBootVolumes(false);
        std::string letters;
        for (size_t i = 0; i < stored.Count(); i++) letters += stored.GetItem(i).Letter;
        return letters;
    }
    // Runs the lines as the window does, one after the other; the first failure's class and message.
    std::string Run(const std::vector<std::string>& lines) {
        TWindowCommandLine line(commands_);
        try {
            for (const std::string& text : lines) line.ProcessCommandLine(text);
        } catch (const ENotPermitted& e) {
            return std::string("ENotPermitted: ") + e.what();
        } catch (const ECmdLineError& e) {
            return std::string("ECmdLineError: ") + e.what();
        } catch (const EVolumeError& e) {
            return std::string("EVolumeError: ") + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    std::unique_ptr<sim::UserProcess> process_;
    std::unique_ptr<sim::HostedUserThread> thread_;
    TWaitThreadEntry previousEntry_;
    TWaitClock previousClock_;
    guitest::TSteppedClock clock_;

    bool control_ = true;
    std::function<bool(TfmAddDisk&)> editDisk_;
    lang::TEmbeddedResources resources_;
    lang::TLanguage english_{resources_, 0x0409};
    TConfigOptions options_;
    TAutoStartingApps apps_;
    TUserVolumeList volumes_;
    TConfigFile config_{options_, apps_, volumes_, english_};
    TDiskOperations operations_{*this, volumes_, config_, options_};
    TMainWindowCommands commands_{operations_, volumes_, config_, [this] { return control_; }};
    TVolumeHandleList removed_;
    std::unique_ptr<TEngineEvents> events_;
    TPromptWithEvents prompt_;
    TScopedPrompt scopedPrompt_{prompt_};
};

TEST_F(MainWindowCommands, LinesChangeTheMachineTheListAndTheFile) {
    const std::string notPermitted = "ENotPermitted: You are running this application as a regular user and you "
                                     "cannot change any settings. In order to control the application you should "
                                     "launch it as administrator.";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool control;
        bool tempOnR; // the user's stored TEMP is a folder on R
        std::deque<TPromptResult> answers;
        std::string error;   // the first failure, empty for none
        std::string mounted; // RAM disks of the engine afterwards
        std::string listed;  // the window's disks
        std::string file;    // disks of ramdisk.xml ("-": not written)
        std::string stored;  // stored "At Startup" disks
        size_t questions;    // force questions asked
    };
    // Each case starts with "At Logon" disks R (a folder open on it) and S mounted, and no file.
    const Case cases[] = {
        {"a second start's line: program path, then a command",
         {"\"C:\\Program Files\\Quillbarrow\\RAM Disk\\memgui.exe\" /unmount:s"},
         true,
         false,
         {},
         "",
         "R",
         "RS",
         "RS",
         "",
         0},
        {"add an At Logon disk: stored in the file and mounted",
         {"memgui.exe -ADD:type=logon,letter=T:,size=16M,fs=FAT,label=\"Scratch disk\""},
         true,
         false,
         {},
         "",
         "RST",
         "RST",
         "RST",
         "",
         0},
        {"add an At Startup disk: its definition stored",
         {"memgui.exe /add:type=boot,letter=U,size=16M,fs=FAT"},
         true,
         false,
         {},
         "",
         "RSU",
         "RSU",
         "RS",
         "U",
         0},
        {"a failed At Logon add leaves neither list nor file holding it",
         {"memgui.exe /add:type=logon,letter=C,size=16M,fs=FAT /unmount:S"},
         true,
         false,
         {},
         "Drive letter or mount point (C:\\) is already in use.",
         "RS",
         "RS",
         "RS",
         "",
         0},
        {"a failed At Startup add leaves no stored definition",
         {"memgui.exe /add:type=boot,letter=C,size=16M,fs=FAT"},
         true,
         false,
         {},
         "Drive letter or mount point (C:\\) is already in use.",
         "RS",
         "RS",
         "-",
         "",
         0},
        {"an add of a letter configured already changes nothing",
         {"memgui.exe /add:type=logon,letter=r,size=16M"},
         true,
         false,
         {},
         "ECmdLineError: Disk 'R' already exists",
         "RS",
         "RS",
         "-",
         "",
         0},
        {"force before the unmount: no question",
         {"memgui.exe /force /unmount:R"},
         true,
         false,
         {},
         "",
         "S",
         "RS",
         "RS",
         "",
         0},
        {"force after the unmount has no effect on it",
         {"memgui.exe /unmount:R /force"},
         true,
         false,
         {kCancel},
         "",
         "RS",
         "RS",
         "-",
         "",
         1},
        {"force holds for its own line only",
         {"memgui.exe /force /unmount:S", "memgui.exe /unmount:R"},
         true,
         false,
         {kCancel},
         "",
         "R",
         "RS",
         "RS",
         "",
         1},
        {"force with the question's OK for del:all",
         {"memgui.exe /del:all"},
         true,
         false,
         {kOk},
         "",
         "",
         "",
         "",
         "",
         1},
        {"a cancelled question keeps that disk; del:all goes on",
         {"memgui.exe /del:ALL"},
         true,
         false,
         {kCancel},
         "",
         "R",
         "R",
         "R",
         "",
         1},
        {"unknown disk",
         {"memgui.exe /mount:Q /del:all"},
         true,
         false,
         {},
         "ECmdLineError: disk Q is not found",
         "RS",
         "RS",
         "-",
         "",
         0},
        {"TEMP on the disk refuses its unmount and ends the line",
         {"memgui.exe /force /del:r /del:s"},
         true,
         true,
         {},
         "ENotPermitted: Please revert the TEMP and TMP environment variables to their original paths before "
         "removing the RAM disk. Neglecting this step can lead to system instability and application errors due "
         "to invalid temporary file locations.",
         "RS",
         "RS",
         "-",
         "",
         0},
        {"no control: nothing changes",
         {"memgui.exe /del:all"},
         false,
         false,
         {},
         notPermitted,
         "RS",
         "RS",
         "-",
         "",
         0},
        {"no control: no add either",
         {"memgui.exe /add:type=boot,letter=U,size=16M"},
         false,
         false,
         {},
         notPermitted,
         "RS",
         "RS",
         "-",
         "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MountLogon('R');
        MountLogon('S');
        HANDLE open = OpenFileOn('R');
        fs::remove(HostPath(kOwnFile));
        WriteUserTempVariables({c.tempOnR ? "r:\\Temp" : "", ""});
        control_ = c.control;
        prompt_.Texts.clear();
        prompt_.Answers = c.answers;

        EXPECT_EQ(Run(c.lines), c.error);
        EXPECT_EQ(MountedLetters(), c.mounted);
        EXPECT_EQ(ListedLetters(), c.listed);
        EXPECT_EQ(FileLetters(), c.file);
        EXPECT_EQ(StoredLetters(), c.stored);
        EXPECT_EQ(prompt_.Texts, std::vector<std::string>(c.questions, kForceQuestion));
        EXPECT_FALSE(commands_.RunningWork()) << "no work is left marked as running";

        CloseHandle(open);
        control_ = true;
        TearDownDisks();
    }
    WriteUserTempVariables({});
}

// A mounted "At Startup" disk given a new letter, its remount declined, keeps its volume's letter until it is
// unmounted; every line finds it by the letter it is configured and stored under, and none by the old one,
// which a new disk may take.
TEST_F(MainWindowCommands, AMovedDiskAnswersToItsConfiguredLetterOnly) {
    ASSERT_EQ(Run({"memgui.exe /add:type=boot,letter=R,size=100M,fs=FAT"}), "");
    editDisk_ = [](TfmAddDisk& dialog) {
        dialog.SetDriveLetter('S');
        return true;
    };
    prompt_.Answers = {kCancel}; // the remount question
    operations_.EditDisk(volumes_.GetItem(0));
    ASSERT_EQ(prompt_.Texts.size(), 1u);
    ASSERT_EQ(MountedLetters(), "R");
    ASSERT_EQ(StoredDisks(), "S100 ");

    struct Step {
        const char* line;
        std::string error;
        std::string mounted, stored;
    };
    const Step steps[] = {
        {"/add:type=boot,letter=S,size=200M,mount=no", "ECmdLineError: Disk 'S' already exists", "R", "S100 "},
        {"/del:R", "ECmdLineError: disk R is not found", "R", "S100 "},
        {"/add:type=boot,letter=R,size=200M,mount=no", "", "R", "R200 S100 "},
        {"/save:S", "", "R", "R200 S100 "},
        // Unmounted, the disk takes its letter; the other disk's definition under R stays.
        {"/unmount:S", "", "", "R200 S100 "},
        {"/mount:S", "", "S", "R200 S100 "},
        {"/del:s", "", "", "R200 "},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        EXPECT_EQ(Run({std::string("memgui.exe ") + step.line}), step.error);
        EXPECT_EQ(MountedLetters(), step.mounted);
        EXPECT_EQ(StoredDisks(), step.stored);
    }
    EXPECT_EQ(ListedLetters(), "R");
}

// Properties of a disk the command line added, confirmed with OK after ticking Removable alone: its size
// below the dialog's smallest and its allocation unit that the dialog does not list are stored as they were.
TEST_F(MainWindowCommands, AnEditKeepsWhatTheUserDidNotChange) {
    ASSERT_EQ(Run({"memgui.exe /add:type=boot,letter=T,size=16M,fs=NTFS,csize=128K,mount=no"}), "");
    editDisk_ = [](TfmAddDisk& dialog) {
        dialog.SetRemovable(true);
        dialog.fmModalButtons->btOk->click();
        return dialog.result() == QDialog::Accepted;
    };
    operations_.EditDisk(volumes_.GetItem(0));
    TUserVolumeList stored;
    stored.LoadBootVolumes(false);
    ASSERT_EQ(stored.Count(), 1u);
    const TUserVolume& disk = stored.GetItem(0);
    EXPECT_TRUE(disk.Removable);
    EXPECT_EQ(disk.Size, 16 * MiB);
    EXPECT_EQ(disk.ClusterSize, 128 * 1024u);
    EXPECT_EQ(disk.FileSystem, fsNTFS);
}

TEST_F(MainWindowCommands, AnEjectDuringTheForceQuestionWaitsForTheCommand) {
    struct Case {
        const char* name;
        TPromptResult answer;
        bool mountedAfterLine; // R after the line and before the held eject ran
    };
    const Case cases[] = {
        {"question cancelled: the eject runs afterwards and asks for itself", kCancel, true},
        {"question answered OK: the held eject finds nothing to do", kOk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUserVolume& disk = MountLogon('R');
        HANDLE open = OpenFileOn('R');
        const uint64_t handle = disk.GetHandle();
        bool mountedDuringQuestion = false;
        size_t heldDuringQuestion = 0;
        // The eject comes while the command's question is up; the one the eject asks itself later is OK'd.
        prompt_.Texts.clear();
        prompt_.Answers = {c.answer, kOk};
        prompt_.OnShow = [&](const TPromptRequest&) {
            if (prompt_.Texts.size() != 1) return;
            events_->NotificationDispatcher({vnEjectRequest, handle});
            mountedDuringQuestion = IsMemoryVolume('R') && disk.Mounted;
            heldDuringQuestion = events_->HeldCount();
        };

        EXPECT_EQ(Run({"memgui.exe /unmount:R"}), "");
        EXPECT_TRUE(mountedDuringQuestion) << "the eject did not unmount the disk under the question";
        EXPECT_EQ(heldDuringQuestion, 1u);
        EXPECT_EQ(IsMemoryVolume('R'), c.mountedAfterLine);
        for (int pass = 0; pass < 1000 && events_->HeldCount() > 0; pass++) QCoreApplication::processEvents();
        EXPECT_EQ(events_->HeldCount(), 0u) << "the command's end let the held eject run";
        EXPECT_FALSE(IsMemoryVolume('R'));
        EXPECT_EQ(prompt_.Texts.size(), c.mountedAfterLine ? 2u : 1u);

        prompt_.OnShow = nullptr;
        CloseHandle(open);
        TearDownDisks();
    }
}

} // namespace
