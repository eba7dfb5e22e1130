#pragma once
// The main window on a running machine, the tests' shared pieces: the window over the machine and its fixture.
#include "MainViewFakes.h"

#include "AddDiskDialog.h"
#include "AutoLaunchDialog.h"
#include "ModalCtrl.h"
#include "AutoStartingApps.h"
#include "ConfigFile.h"
#include "DiskListModel.h"
#include "ProgramSwitches.h"
#include "SingleInstance.h"
#include "SteppedClock.h"
#include "UserEnvironment.h"
#include "UserSettings.h"
#include "WaitDialog.h"

#include "core/ImageCreator.h"
#include "core/VirtualVolume.h"

#include <Volkit.h>

#include "core/UserVolumeList.h"

#include <sim/HostDrives.h>
#include <sim/Process.h>
#include <sim/SessionEnd.h>
#include <win32sim/Win32Controls.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace guitest {
namespace mainview_machine_test {

// The real window; only the tray has no shell here, the disk dialog is filled by the test, a hook runs before
// each wait dialog, and the machine's clock moves while one is up.
class TMachineMainView final : public TfmMainView {
public:
    std::function<bool(TfmAddDisk&)> AddDisk;
    std::function<void(const QString&)> BeforeWait;
    int DiskDialogs = 0;

protected:
    std::unique_ptr<TCustomTrayIcon> NewTrayIcon() override { return std::make_unique<TFakeTrayIcon>(); }
    bool ExecuteAddDiskDialog(TfmAddDisk& dialog) override {
        ++DiskDialogs;
        return AddDisk && AddDisk(dialog);
    }
    void RunWaitDialog(const QString& text, const std::function<void()>& work) override {
        if (BeforeWait) BeforeWait(text);
        // The engine retries a refused volume lock by the machine's clock: the clock moves while the dialog is up.
        QTimer clock;
        QObject::connect(&clock, &QTimer::timeout, [] { sim::AdvanceClockMs(100); });
        clock.start(0);
        TfmMainView::RunWaitDialog(text, work);
    }
};

// Fills the disk dialog with a 16 MB FAT "At Logon" disk on the letter.
inline std::function<bool(TfmAddDisk&)> LogonDiskOn(char letter) {
    return [letter](TfmAddDisk& dialog) {
        dialog.SetAutoCreation(1);
        dialog.SetDiskSize(16 << 20);
        dialog.SetFileSystem(fsFAT);
        dialog.SetDriveLetter(letter);
        return true;
    };
}

// The action of the name among a menu's items.
inline QAction* MenuItem(QMenu& menu, const char* name) {
    for (QAction* action : menu.actions()) {
        if (action->objectName() == QLatin1String(name)) return action;
    }
    return nullptr;
}

class MainViewOnAMachine : public MainViewTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Machine.LoadDriver(FAKE_BUS_DRIVER, u"MEMDPort"), 0);
        ASSERT_EQ(Machine.LoadDriver(ENGINE_DRIVER, u"MEMVEngine"), 0);
        // The engine's devices are up before the window opens them.
        sim::WaitForIdle();
        // The installer's configuration folder.
        std::filesystem::create_directories(ConfigFolder());
        // The wait dialogs' workers are threads of the user's program.
        previousEntry_ = TWaitDialog::SetThreadEntry([this](const std::function<void()>& body) {
            sim::HostedUserThread worker(Process, [](const sim::UserApc&) {});
            body();
        });
        previousClock_ = TWaitDialog::SetDefaultClock(clock_.Clock());
    }
    void TearDown() override {
        // The library forgets this machine's engine before the next test's machine comes.
        VolkitInitialize(nullptr);
        TWaitDialog::SetDefaultClock(previousClock_);
        TWaitDialog::SetThreadEntry(previousEntry_);
        win32sim::SetShellExecuteResult({});
        win32sim::ClearShellExecutions();
    }

    static std::filesystem::path ConfigFolder() {
        return std::filesystem::path(sim::HostDriveFolder('C')) / "ProgramData" / "Quillbarrow" / "RAM Disk";
    }
    // ramdisk.xml as the user's own earlier run wrote it.
    static void WriteConfig(const TConfigOptions& options, const TAutoStartingApps& apps,
                            const TUserVolumeList& disks) {
        const std::string bytes = BuildConfigDocument(kOwnFileParts, options, apps, disks);
        HANDLE file = CreateFileW(u"C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml", GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(file);
    }
    // The applications of ramdisk.xml's shared list, as the file holds them now.
    static std::vector<std::string> FileApps() {
        std::ifstream in(ConfigFolder() / "ramdisk.xml", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return ParseConfigDocument(bytes, kOwnFileParts, false, lang::Lang()).Apps;
    }
    // The window started with the command line; the removal waits move the machine's clock.
    void Start(TfmMainView& view, const QString& commandLine) {
        view.SetRunFolder(run_.path());
        view.SetUserName(QStringLiteral("alice"));
        view.SetCommandLine(commandLine);
        view.SetRemovalSleep([](unsigned milliseconds) {
            sim::AdvanceClockMs(milliseconds);
            sim::WaitForIdle();
            std::this_thread::yield();
        });
        view.FormCreate();
    }
    // A second start of the user hands its command line over; returns once the window has heard of it (and,
    // when it is free, has run it).
    void Forward(TfmMainView& view, const QString& commandLine) {
        int heard = 0;
        QMetaObject::Connection hearing = QObject::connect(
            view.SingleInstance(), &TSingleInstance::MessageQueued, &view, [&] { ++heard; }, Qt::QueuedConnection);
        auto sent = std::async(std::launch::async, [&] {
            return SendToFirstInstance(run_.path(), SingleInstanceServerId(QStringLiteral("alice")),
                                       {kRunCommandLine, commandLine}, 10000);
        });
        AwaitState([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready && heard > 0; });
        EXPECT_TRUE(sent.get());
        EXPECT_EQ(heard, 1);
        QObject::disconnect(hearing);
    }
    static std::string RamDisks() {
        std::string letters;
        for (char c = 'A'; c <= 'Z'; c++)
            if (IsMemoryVolume(c)) letters += c;
        return letters;
    }
    static std::string Listed(TfmMainView& view) {
        std::string letters;
        for (size_t i = 0; i < view.Volumes().Count(); i++) letters += view.Volumes().GetItem(i).Letter;
        return letters;
    }
    // A started window whose removal waits move the machine's clock: the engine removes an unmounted volume
    // by its housekeeping, which that clock drives.
    void Start(TMachineMainView& view) {
        view.SetRunFolder(run_.path());
        view.SetUserName(QStringLiteral("alice"));
        view.SetCommandLine(QStringLiteral("memgui.exe"));
        view.SetRemovalSleep([](unsigned milliseconds) {
            sim::AdvanceClockMs(milliseconds);
            sim::WaitForIdle();
            std::this_thread::yield();
        });
        view.FormCreate();
        ASSERT_TRUE(view.Initialised());
        view.show();
    }
    // Lets the main thread run until the condition holds, however long the other threads take.
    static void AwaitState(const std::function<bool()>& done) {
        while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Lets the main thread run until the condition holds (or a generous number of rounds passed).
    static void RunUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    void Quit(TfmMainView& view) {
        QSignalSpy finished(&view, &TfmMainView::FinallyClosed);
        view.acExitExecute();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_EQ(RamDisks(), "") << "the At Logon disks go with the window";
    }

    QTemporaryDir run_;
    TWaitThreadEntry previousEntry_;
    TWaitClock previousClock_;
    TSteppedClock clock_;
};

inline const std::string kNotPermitted = "You are running this application as a regular user and you cannot change any "
                                         "settings. In order to control the application you should launch it as "
                                         "administrator.";

} // namespace mainview_machine_test
} // namespace guitest
