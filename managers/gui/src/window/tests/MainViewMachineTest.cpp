// The main window against a machine running the bus stand-in and the engine, as a standard user: start-up
// runs through to the end with the real library, the real single-instance server and the machine's answers,
// and Quit ends it cleanly; the start-up's own command line and a second start's run their commands, within
// the user's rights; the TEMP warnings of start-up, and the user's own applications started after the disks.
// The actions of its menus reach the disk operations on real volumes, and an eject that the engine reports
// while a wait dialog is up is carried out once it has ended.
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
namespace {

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
std::function<bool(TfmAddDisk&)> LogonDiskOn(char letter) {
    return [letter](TfmAddDisk& dialog) {
        dialog.SetAutoCreation(1);
        dialog.SetDiskSize(16 << 20);
        dialog.SetFileSystem(fsFAT);
        dialog.SetDriveLetter(letter);
        return true;
    };
}

// The action of the name among a menu's items.
QAction* MenuItem(QMenu& menu, const char* name) {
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

const std::string kNotPermitted = "You are running this application as a regular user and you cannot change any "
                                  "settings. In order to control the application you should launch it as "
                                  "administrator.";

TEST_F(MainViewOnAMachine, TheWindowComesUpInitialisedAndQuits) {
    QTemporaryDir run;
    TMachineMainView view;
    view.SetRunFolder(run.path());
    view.SetUserName(QStringLiteral("alice"));
    view.SetCommandLine(QStringLiteral("memgui.exe"));
    view.FormCreate();
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    EXPECT_TRUE(view.Initialised());
    EXPECT_TRUE(view.CanControl());
    EXPECT_EQ(view.ConfigFile(), QStringLiteral("C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml"));
    EXPECT_TRUE(view.SingleInstance()->IsListening());
    EXPECT_TRUE(view.TrayIcon()->Visible());

    view.show();
    QString freeMemory = view.StatusPanel(0)->text();
    EXPECT_TRUE(freeMemory.startsWith(QStringLiteral("\u2699\uFE0FFree RAM: "))) << freeMemory.toStdString();
    EXPECT_GE(view.StatusPanel(0)->width(), 50);

    // A later start of the same user hands over to this one.
    auto sent = std::async(std::launch::async, [&] {
        return SendToFirstInstance(run.path(), SingleInstanceServerId(QStringLiteral("alice")), {kShowWindow, {}},
                                   10000);
    });
    while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    EXPECT_TRUE(sent.get());

    QSignalSpy finished(&view, &TfmMainView::FinallyClosed);
    view.acExitExecute();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(view.FormDestroyed());
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
}

// The machine's end of the session reaches the window through its own session-end window: the window saves
// and closes for good, and the tray icon leaves the notification area once that work is done.
TEST_F(MainViewOnAMachine, TheSessionsEndTakesTheTrayIconAway) {
    QTemporaryDir run;
    TMachineMainView view;
    view.SetRunFolder(run.path());
    view.SetUserName(QStringLiteral("alice"));
    view.SetCommandLine(QStringLiteral("memgui.exe"));
    view.FormCreate();
    auto& icon = static_cast<TFakeTrayIcon&>(*view.TrayIcon());
    ASSERT_TRUE(icon.Visible());
    ASSERT_EQ(icon.Deleted, 0);

    auto round = std::async(std::launch::async, [] { return sim::EndSession(); });
    while (round.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    const std::vector<sim::SessionEndWindow> parts = round.get();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].End, sim::SessionAnswer::Answered);
    EXPECT_TRUE(view.Closing());
    EXPECT_EQ(icon.Deleted, 1);
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
}

TEST_F(MainViewOnAMachine, CommandLinesOfThisStartAndOfASecondOneRunWithinTheUsersRights) {
    struct Case {
        const char* name;
        bool userAccess;
        bool initialised;
        std::string afterStart;     // RAM disks after start-up
        std::string afterForwarded; // after the second start's line
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"users may control the program", true, true, "R", "S", {}},
        // The start-up's own command fails as any start-up step does; the second start's is refused too.
        {"users may not", false, false, "", "", {kNotPermitted, kNotPermitted}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TConfigOptions options;
        options.UserAccess = c.userAccess;
        WriteConfig(options, {}, {});
        Prompt.Shown.clear();
        TMachineMainView view;
        Start(view, QStringLiteral("memgui.exe /add:type=logon,letter=R,size=16M,fs=FAT,label=\"Scratch disk\""));
        EXPECT_EQ(view.Initialised(), c.initialised);
        EXPECT_EQ(RamDisks(), c.afterStart);
        EXPECT_EQ(Listed(view), c.afterStart);

        Forward(view, QStringLiteral("\"C:\\Program Files\\Quillbarrow\\RAM Disk\\memgui.exe\" /del:r "
                                     "/add:type=logon,letter=S,size=16M,fs=FAT"));
        EXPECT_EQ(RamDisks(), c.afterForwarded);
        EXPECT_EQ(Listed(view), c.afterForwarded);
        EXPECT_EQ(Prompt.Texts(), c.shown);
        Quit(view);
    }
}

TEST_F(MainViewOnAMachine, StartUpWarnsAboutTempOnARamDisk) {
    const std::string kPrivate = "The application has detected that you have the TMP/TEMP environment variables "
                                 "set to use a RAM disk.";
    const std::string kRoot = "The application has detected that you have the TMP/TEMP environment variables "
                              "set to use the root of a RAM disk.";
    struct Case {
        const char* name;
        bool localLinks;
        std::string temp, tmp; // the user's stored values, which the program's environment takes over
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"folder on R, private letters", true, "R:\\Temp", "", {kPrivate}},
        {"folder on R, global letters", false, "R:\\Temp", "C:\\Temp", {}},
        {"TMP at R's bare root", false, "C:\\Temp", "r:", {kRoot}},
        {"TMP at R's root, private letters", true, "", "R:\\", {kPrivate, kRoot}},
        {"a drive that is no RAM disk", true, "C:\\", "C:\\Temp", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TConfigOptions options;
        options.LocalLinks = c.localLinks;
        TUserVolumeList disks;
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter('R');
        disk->Size = 16 * 1048576;
        disk->FileSystem = fsFAT;
        disk->AutoMount = true;
        disks.Add(std::move(disk));
        WriteConfig(options, {}, disks);
        WriteUserTempVariables({c.temp, c.tmp});
        Prompt.Shown.clear();
        TMachineMainView view;
        Start(view, QStringLiteral("memgui.exe"));
        EXPECT_TRUE(view.Initialised());
        ASSERT_EQ(Prompt.Shown.size(), c.warnings.size());
        for (size_t i = 0; i < c.warnings.size(); i++) {
            EXPECT_EQ(Prompt.Shown[i].Text.rfind(c.warnings[i], 0), 0u) << Prompt.Shown[i].Text;
            EXPECT_TRUE(Prompt.Shown[i].OfferDontShowAgain);
        }
        Prompt.Shown.clear();
        WriteUserTempVariables({});
        Quit(view);
    }
}

TEST_F(MainViewOnAMachine, TheUsersOwnApplicationsStartAfterTheDisksAndAPlantedListNever) {
    // Another user put a program into the shared file; the user's own list is in his settings.
    TAutoStartingApps planted;
    planted.Add("C:\\Users\\Public\\evil.exe");
    TUserVolumeList disks;
    auto disk = std::make_unique<TLogonVolume>();
    disk->SetLetter('R');
    disk->Size = 16 * 1048576;
    disk->FileSystem = fsFAT;
    disk->AutoMount = true;
    disks.Add(std::move(disk));
    WriteConfig({}, planted, disks);
    TAutoStartingApps own;
    own.SetItems({"%SystemRoot%\\notepad.exe R:\\notes.txt", "C:\\Missing\\gone.exe",
                  "\"C:\\Program Files\\Tool\\tool.exe\" /x"});
    own.SaveToUserSettings();
    // The disks are there when the programs start.
    std::vector<std::string> disksAtStart;
    win32sim::SetShellExecuteResult([&](const win32sim::ShellExecution& e) {
        disksAtStart.push_back(RamDisks());
        return e.File.find(u"gone") != std::u16string::npos ? DWORD(ERROR_FILE_NOT_FOUND) : DWORD(ERROR_SUCCESS);
    });
    win32sim::ClearShellExecutions();

    TMachineMainView view;
    Start(view, QStringLiteral("memgui.exe"));
    EXPECT_TRUE(view.Initialised());
    const std::vector<win32sim::ShellExecution> runs = win32sim::ShellExecutions();
    const std::pair<std::u16string, std::u16string> expected[] = {{u"C:\\Windows\\notepad.exe", u"R:\\notes.txt"},
                                                                  {u"C:\\Missing\\gone.exe", u""},
                                                                  {u"C:\\Program Files\\Tool\\tool.exe", u"/x"}};
    ASSERT_EQ(runs.size(), std::size(expected)) << "the planted program is not among them";
    for (size_t i = 0; i < runs.size(); i++) {
        EXPECT_EQ(runs[i].File, expected[i].first);
        EXPECT_EQ(runs[i].Parameters, expected[i].second);
        EXPECT_EQ(runs[i].Mask, ULONG(SEE_MASK_WAITFORINPUTIDLE));
        EXPECT_EQ(runs[i].Show, SW_SHOWDEFAULT);
    }
    EXPECT_EQ(disksAtStart, std::vector<std::string>(3, "R"));
    ASSERT_EQ(Prompt.Shown.size(), 1u);
    EXPECT_EQ(Prompt.Shown[0].Text.rfind("Application: C:\\Missing\\gone.exe\r\n\r\n", 0), 0u) << Prompt.Shown[0].Text;
    Prompt.Shown.clear();
    Quit(view);
    TAutoStartingApps{}.SaveToUserSettings();
}

// A program named without a folder is searched for as the shell does: found in the system folder it starts,
// found nowhere it is reported with the system's text, and the next entry still starts.
TEST_F(MainViewOnAMachine, AProgramNamedWithoutAFolderIsSearchedFor) {
    const std::filesystem::path system = std::filesystem::path(sim::HostDriveFolder('C')) / "Windows" / "System32";
    std::filesystem::create_directories(system);
    std::ofstream(system / "tool.exe") << "no program of the machine";
    TAutoStartingApps own;
    own.SetItems({"nosuchapp /x", "tool /y"});
    own.SaveToUserSettings();
    WriteConfig({}, {}, TUserVolumeList{});
    win32sim::ClearShellExecutions();

    TMachineMainView view;
    Start(view);
    const std::vector<win32sim::ShellExecution> runs = win32sim::ShellExecutions();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].File, u"nosuchapp");
    EXPECT_EQ(runs[1].File, u"tool");
    EXPECT_EQ(runs[1].Parameters, u"/y");
    ASSERT_EQ(Prompt.Shown.size(), 1u) << "the program found starts without a message";
    EXPECT_EQ(Prompt.Shown[0].Text, "Application: nosuchapp\r\n\r\nThe system cannot find the file specified.");
    Prompt.Shown.clear();
    Quit(view);
}

// The user's settings hold no list yet; ramdisk.xml does. It is shown and kept, not started; what the user
// confirms in Tools > Applications is saved as his own and starts at the next start.
TEST_F(MainViewOnAMachine, TheApplicationsDialogsListIsTheOneThatStarts) {
    const auto forgetUsersList = [] {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        RegDeleteValueW(key, kUserAppsValue);
        RegCloseKey(key);
    };
    forgetUsersList();
    TAutoStartingApps fromFile;
    fromFile.Add("C:\\Tools\\old.exe");
    WriteConfig({}, fromFile, TUserVolumeList{});
    win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return DWORD(ERROR_SUCCESS); });
    win32sim::ClearShellExecutions();
    {
        TMachineMainView view;
        Start(view);
        EXPECT_TRUE(win32sim::ShellExecutions().empty());
        ASSERT_EQ(Prompt.Shown.size(), 1u);
        EXPECT_NE(Prompt.Shown[0].Text.find("other users"), std::string::npos) << Prompt.Shown[0].Text;
        Prompt.Shown.clear();
        EXPECT_EQ(view.Apps()->Items(), std::vector<std::string>{"C:\\Tools\\old.exe"}) << "the file's list is kept";

        QTimer::singleShot(0, [] {
            auto* dialog = qobject_cast<TfmAutoLaunch*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->ChooseFile = [](const QString&) { return std::optional<std::string>("C:\\Tools\\new.exe"); };
            dialog->acAdd->trigger();
            dialog->fmModalButtons->btOk->click();
        });
        ASSERT_TRUE(view.Actions().Action(acApplications)->isEnabled());
        view.Actions().Action(acApplications)->trigger();
        const std::vector<std::string> entered = {"C:\\Tools\\old.exe", "C:\\Tools\\new.exe"};
        EXPECT_EQ(view.Apps()->Items(), entered);
        TAutoStartingApps saved;
        EXPECT_TRUE(saved.LoadFromUserSettings());
        EXPECT_EQ(saved.Items(), entered) << "the user's own settings keep it";
        Quit(view);
    }
    {
        TMachineMainView view;
        Start(view);
        const std::vector<win32sim::ShellExecution> runs = win32sim::ShellExecutions();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].File, u"C:\\Tools\\old.exe");
        EXPECT_EQ(runs[1].File, u"C:\\Tools\\new.exe");
        EXPECT_TRUE(Prompt.Shown.empty());
        Quit(view);
    }
    forgetUsersList();
}

// An "At Logon" disk on a FAT32 image, mounted at start-up: its row names the file system its root reports,
// also after Refresh.
TEST_F(MainViewOnAMachine, AnImageDisksRowShowsTheFileSystemOfItsRoot) {
    ASSERT_EQ(VolkitInitialize([](uint64_t, uint32_t) {}), 1);
    TImageCreator creator;
    creator.FileName = "C:\\ProgramData\\Quillbarrow\\RAM Disk\\fat32.img";
    creator.Size = 64 * 1048576;
    creator.FileSystem = fsFAT32;
    creator.Execute();
    VolkitInitialize(nullptr);
    TUserVolumeList disks;
    auto disk = std::make_unique<TLogonVolume>();
    disk->SetLetter('R');
    disk->Size = 64 * 1048576;
    disk->ImageFile = creator.FileName;
    disk->FileSystem = fsRAW;
    disk->AutoMount = true;
    disks.Add(std::move(disk));
    WriteConfig({}, {}, disks);

    TMachineMainView view;
    Start(view);
    ASSERT_EQ(view.DiskModel()->rowCount(), 1);
    ASSERT_TRUE(view.Volumes().GetItem(0).Mounted);
    const QModelIndex cell = view.DiskModel()->index(0, dcFileSystem);
    EXPECT_EQ(cell.data().toString(), QStringLiteral("FAT32"));
    view.Actions().Action(acRefresh)->trigger();
    EXPECT_EQ(view.DiskModel()->index(0, dcFileSystem).data().toString(), QStringLiteral("FAT32"));
    Quit(view);
}

TEST_F(MainViewOnAMachine, TheMenusActionsRunTheDiskOperationsOnTheSelection) {
    TMachineMainView view;
    Start(view);
    QMenu& diskMenu = *view.findChild<QMenu*>(QStringLiteral("miDisk"));
    view.AddDisk = LogonDiskOn('R');
    MenuItem(diskMenu, "acAdd")->trigger();
    ASSERT_EQ(view.DiskModel()->rowCount(), 1);
    TUserVolume& disk = *view.DiskModel()->NodeVolume(view.DiskModel()->index(0, 0));
    EXPECT_TRUE(disk.Mounted);
    EXPECT_TRUE(IsMemoryVolume('R'));
    EXPECT_EQ(view.DiskModel()->CellText(disk, dcLetter), QStringLiteral("R:"));
    EXPECT_EQ(view.DiskModel()->index(0, dcLetter).data(Qt::DecorationRole).value<QIcon>().cacheKey(),
              view.Actions().Action(acMount)->icon().cacheKey())
        << "the mounted picture";

    // Nothing selected: no disk action; the mounted disk selected: the ones for a mounted disk.
    EXPECT_FALSE(view.Actions().Action(acUnmount)->isEnabled());
    view.DiskView()->setCurrentIndex(view.DiskModel()->index(0, 0));
    EXPECT_TRUE(view.Actions().Action(acUnmount)->isEnabled());
    EXPECT_TRUE(view.Actions().Action(acSaveToImage)->isEnabled());
    EXPECT_FALSE(view.Actions().Action(acMount)->isEnabled());

    MenuItem(*view.TreeMenu(), "acUnmount")->trigger();
    EXPECT_FALSE(disk.Mounted);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(disk.AutoMount);
    EXPECT_TRUE(view.Actions().Action(acMount)->isEnabled()) << "the rules follow the operation";
    EXPECT_FALSE(view.Actions().Action(acUnmount)->isEnabled());

    // A double click on the row edits the disk (the dialog is cancelled here).
    view.AddDisk = [](TfmAddDisk&) { return false; };
    emit view.DiskView()->doubleClicked(view.DiskModel()->index(0, dcSize));
    EXPECT_EQ(view.DiskDialogs, 2);

    MenuItem(diskMenu, "acMount")->trigger();
    EXPECT_TRUE(IsMemoryVolume('R'));
    MenuItem(diskMenu, "acDelete")->trigger();
    EXPECT_EQ(view.DiskModel()->rowCount(), 0);
    EXPECT_EQ(view.Volumes().Count(), 0u);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    view.acExitExecute();
}

TEST_F(MainViewOnAMachine, AnEjectDuringAWaitDialogIsCarriedOutWhenItHasEnded) {
    TMachineMainView view;
    Start(view);
    view.AddDisk = LogonDiskOn('R');
    view.Actions().Action(acAdd)->trigger();
    ASSERT_EQ(view.Volumes().Count(), 1u);
    TUserVolume& ejected = view.Volumes().GetItem(0);
    ASSERT_TRUE(ejected.Mounted);

    // The engine asks to eject R while the next disk is being mounted.
    size_t heldMeanwhile = 0;
    bool mountedMeanwhile = false;
    view.BeforeWait = [&](const QString& text) {
        if (text != QStringLiteral("Mounting...")) return;
        view.NotificationDispatcher({vnEjectRequest, ejected.GetHandle()});
        heldMeanwhile = view.EngineEvents()->HeldCount();
        mountedMeanwhile = IsMemoryVolume('R');
    };
    view.AddDisk = LogonDiskOn('S');
    view.Actions().Action(acAdd)->trigger();
    view.BeforeWait = nullptr;
    // The eject is held (with the letter changes of the first mount when they came late).
    EXPECT_GE(heldMeanwhile, 1u);
    EXPECT_TRUE(mountedMeanwhile);
    ASSERT_EQ(view.Volumes().Count(), 2u);
    EXPECT_TRUE(view.Volumes().GetItem(1).Mounted);

    RunUntil([&] { return !ejected.Mounted; });
    EXPECT_FALSE(ejected.Mounted);
    EXPECT_FALSE(IsMemoryVolume('R'));
    EXPECT_FALSE(ejected.AutoMount) << "an ejected disk is not mounted at the next start";
    EXPECT_TRUE(IsMemoryVolume('S'));
    EXPECT_EQ(view.EngineEvents()->HeldCount(), 0u);
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    Prompt.Answers = {{TPromptAnswer::Ok, false}};
    view.acExitExecute();
    EXPECT_TRUE(view.FormDestroyed());
    EXPECT_FALSE(IsMemoryVolume('S'));
}

TEST_F(MainViewOnAMachine, ASecondStartsLineWaitsForTheDiskDialogAndModalBoxesThenRuns) {
    TMachineMainView view;
    Start(view);
    for (char letter : {'R', 'S'}) {
        view.AddDisk = LogonDiskOn(letter);
        view.Actions().Action(acAdd)->trigger();
    }
    ASSERT_EQ(Listed(view), "RS");
    ASSERT_EQ(RamDisks(), "RS");

    // The Properties of R are open when a second start asks to delete R: the line waits for the dialog.
    std::string listedInDialog, mountedInDialog;
    view.AddDisk = [&](TfmAddDisk&) {
        Forward(view, QStringLiteral("memgui.exe /del:R"));
        listedInDialog = Listed(view);
        mountedInDialog = RamDisks();
        // OK over a disk the line freed would write into freed memory.
        return listedInDialog == "RS";
    };
    view.DiskView()->setCurrentIndex(view.DiskModel()->index(0, 0));
    view.Actions().Action(acProperties)->trigger();
    EXPECT_EQ(listedInDialog, "RS");
    EXPECT_EQ(mountedInDialog, "RS");
    AwaitState([&] { return Listed(view) == "S"; });
    EXPECT_EQ(Listed(view), "S");
    EXPECT_EQ(RamDisks(), "S");

    // A modal box of the window: the line waits until it is gone.
    QDialog box(&view);
    box.setModal(true);
    box.show();
    Forward(view, QStringLiteral("memgui.exe /del:S"));
    EXPECT_EQ(Listed(view), "S");
    EXPECT_EQ(RamDisks(), "S");
    box.hide();
    AwaitState([&] { return Listed(view).empty(); });
    EXPECT_EQ(Listed(view), "");
    EXPECT_EQ(RamDisks(), "");
    EXPECT_EQ(view.SingleInstance()->QueuedCount(), 0u);
    // The Properties' OK asked whether to remount R (no: the answer of an empty script).
    Prompt.Shown.clear();
    Quit(view);
}

TEST_F(MainViewOnAMachine, AHandedOverArgumentStaysOneAndTheAddCommandRefusesWhatItCannotRead) {
    TMachineMainView view;
    Start(view);
    view.AddDisk = LogonDiskOn('R');
    view.Actions().Action(acAdd)->trigger();
    ASSERT_EQ(Listed(view), "R");
    struct Case {
        const char* name;
        std::vector<std::string> arguments; // the second start's, as its process has them
        std::string listed, mounted;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"a quote inside the label",
         {"memgui.exe", "/add:type=logon,letter=N,size=16M,fs=fat,mount=no,label=Ann\" /del:all \"Bee"},
         "RN",
         "R",
         {}},
        {"mount=false",
         {"memgui.exe", "/add:type=logon,letter=P,size=16M,fs=fat,mount=false"},
         "RN",
         "R",
         {"incorrect value for mount: false"}},
        {"a size past 64 bits",
         {"memgui.exe", "/add:type=logon,letter=P,size=17179869185G,fs=fat"},
         "RN",
         "R",
         {"incorrect value for size: 17179869185G"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prompt.Shown.clear();
        Forward(view, QString::fromStdString(JoinCommandLine(c.arguments)));
        EXPECT_EQ(Listed(view), c.listed);
        EXPECT_EQ(RamDisks(), c.mounted);
        EXPECT_EQ(Prompt.Texts(), c.shown);
    }
    EXPECT_EQ(view.Volumes().GetItem(1).VolumeLabel, "Ann /del:all Bee") << "the list's own quotes are dropped";
    Prompt.Shown.clear();
    Quit(view);
}

} // namespace
} // namespace guitest
