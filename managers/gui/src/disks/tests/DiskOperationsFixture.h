/*
 * Shared setup for the disk-operation tests. SetUp creates the configuration and image folders on
 * the host, starts an administrator's process with a hosted thread for the test, initialises the
 * engine with RecordEvent, and swaps the wait dialog's thread entry and clock for ones that run
 * each worker as a hosted thread of that process and use a stepped clock. TearDown unmounts what a
 * test left mounted, restores the entry and clock, clears host file faults, and releases the
 * engine, thread and process. TTestWindow records every request the operations make and answers
 * from fields the test sets. Raised turns a body's exception into its class name and message.
 */
#pragma once
// The disk operations' tests' shared pieces: the machine's files from the host, the recording window and the
// fixture over a running machine.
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

namespace diskoperations_test {

using guitest::TScriptedPrompt;
using namespace std::chrono_literals;

// The configuration file config_ writes to. ConfigText, ConfigWritten and ForgetConfig act on its
// host copy.
inline const std::string kOwnFile = "C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml";
inline const std::string kImages = "C:\\Users\\ann\\images\\";

// Maps a machine path to the host. "C:\Users\ann\images\" drops its first three characters and
// swaps backslashes, giving "Users/ann/images/" under the host folder of drive C. The path must
// begin with a drive letter, a colon and a separator.
inline fs::path HostPath(const std::string& machinePath) {
    std::string rest = machinePath.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    return fs::path(sim::HostDriveFolder(machinePath[0])) / rest;
}

// Reads the whole host file in binary mode, so its bytes come back as stored.
inline std::string HostBytes(const fs::path& path) {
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
    // With no AddDisk handler set, the dialog counts as cancelled.
    bool ExecuteAddDiskDialog(TfmAddDisk& dialog) override { return AddDisk && AddDisk(dialog); }
    std::optional<TMountImageChoice> ExecuteMountImageDialog() override { return MountImageChoice; }
    // Each call records "filter extension" and returns SaveFile, which is nullopt unless the test
    // set a file.
    std::optional<std::string> PromptImageFileToSave(const QString& filter, const QString& extension) override {
        Filters.push_back((filter + QLatin1Char(' ') + extension).toStdString());
        return SaveFile;
    }
    void OpenDocument(const std::string& path) override { Opened.push_back(path); }
    void CheckTempNotOnDisk(const TUserVolume& disk) override {
        Guarded.push_back(disk.GetRootPath());
        // The root path is recorded before the check, so refused disks are listed too.
        // TempLetter's default of 0 matches no letter, so nothing is refused unless a test sets
        // it.
        if (disk.Letter == TempLetter) throw ENotPermitted("TEMP is on " + disk.GetRootPath());
    }
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override {
        Waits.push_back(text.toStdString());
        // The engine retries a refused lock by the machine's clock: the clock moves while the dialog is up.
        QTimer clock;
        QObject::connect(&clock, &QTimer::timeout, [] { sim::AdvanceClockMs(100); });
        // An interval of 0 fires on each pass of the event loop while the base class runs the
        // dialog. Each pass adds 100 ms to the machine's clock, and the timer stops when it goes
        // out of scope at return.
        clock.start(0);
        IDiskOperationsTarget::RunWaitDialog(text, work);
    }
    // Requested pauses are recorded instead of waited out.
    void Sleep(unsigned milliseconds) override { Sleeps.push_back(milliseconds); }
    void SuspendActions(bool suspended) override { Suspends.push_back(suspended); }
    // Now always returns the same fixed moment.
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
        // The configuration file's folder must exist on the host before the file can be written
        // there.
        fs::create_directories(HostPath(kOwnFile).parent_path());
        fs::create_directories(HostPath(kImages));
        // The test's thread is the window's main thread, in a program of the machine's administrator (the
        // configuration folder and the stored disks are the administrators'); the workers are threads of it.
        process_ = std::make_unique<sim::UserProcess>("memgui.exe", kAdmin);
        thread_ = std::make_unique<sim::HostedUserThread>(*process_, [](const sim::UserApc&) {});
        // VolkitInitialize must return 1, or the test stops here.
        ASSERT_EQ(VolkitInitialize(RecordEvent), 1);
        // SetThreadEntry returns the entry it replaces, and TearDown puts it back. Each worker
        // body runs inside its own hosted thread of the test's process, and that thread ends when
        // the body returns.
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
            // A failed unmount is reported without stopping the loop, so the remaining disks are
            // still unmounted.
            try {
                volumes_.GetItem(i).Unmount(true);
            } catch (const EVolumeError& error) {
                ADD_FAILURE() << error.what();
            }
        }
        // Restored in the reverse order of SetUp. The thread is released before the process it
        // belongs to.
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
        // The reference is taken before the move, because disk is empty afterwards. The object
        // itself stays owned by volumes_.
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
        // Creates a 16 MiB FAT image under kImages and returns its full machine path.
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
        // The stored disks are loaded into a separate list, so volumes_ is not touched.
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
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. The caller owns
        // the returned handle.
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
    // 0x0409 is the Windows language id for English (United States).
    lang::TLanguage english_{resources_, 0x0409};
    TConfigOptions options_;
    TAutoStartingApps apps_;
    TUserVolumeList volumes_;
    // Members are built in declaration order, so options_, apps_, volumes_ and english_ exist
    // before config_, and window_ and config_ exist before operations_.
    TConfigFile config_{options_, apps_, volumes_, english_};
    TTestWindow window_;
    TDiskOperations operations_{window_, volumes_, config_, options_};
    TScriptedPrompt prompt_;
    // Installs prompt_ for the fixture's lifetime. Being declared after prompt_, it is destroyed
    // before it.
    TScopedPrompt scopedPrompt_{prompt_};
};

// The exception's class name and message, "none" when the body raised nothing.
inline std::pair<std::string, std::string> Raised(const std::function<void()>& body) {
    // The handlers are tried top to bottom, so an exception is named after the first one that
    // matches. Any other std::exception gets its typeid name, and anything not derived from
    // std::exception propagates.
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

} // namespace diskoperations_test
