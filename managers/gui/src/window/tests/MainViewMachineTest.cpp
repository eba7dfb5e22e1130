// The main window against a machine running the bus stand-in and the engine, as a standard user: start-up
// runs through to the end with the real library, the real single-instance server and the machine's answers,
// and Quit ends it cleanly; the start-up's own command line and a second start's run their commands, within
// the user's rights; the TEMP warnings of start-up, and the user's own applications started after the disks.
// The actions of its menus reach the disk operations on real volumes, and an eject that the engine reports
// while a wait dialog is up is carried out once it has ended.
#include "MainViewMachineFixture.h"

namespace guitest {
namespace mainview_machine_test {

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

// A new machine has no configuration folder yet: the window starts with an empty configuration, answers a
// later start, and its first save makes the folder with ramdisk.xml in it.
TEST_F(MainViewOnAMachine, WithoutTheConfigurationFolderTheWindowStartsEmptyAndItsFirstSaveMakesIt) {
    std::filesystem::remove_all(ConfigFolder().parent_path());
    TMachineMainView view;
    Start(view);
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
    EXPECT_TRUE(view.CanControl());
    EXPECT_TRUE(view.SingleInstance()->IsListening());
    EXPECT_EQ(view.Volumes().Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(ConfigFolder())) << "reading makes nothing";

    Forward(view, QStringLiteral("memgui.exe /add:type=logon,letter=T,size=16M,fs=FAT,mount=no"));
    EXPECT_EQ(Listed(view), "T");
    EXPECT_TRUE(std::filesystem::is_directory(ConfigFolder()));
    std::ifstream in(ConfigFolder() / "ramdisk.xml", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("<letter>T</letter>"), std::string::npos) << bytes;
    Quit(view);
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{});
}

// An "At Logon" disk that does not mount at start-up is named in the message, by its letter and its image,
// before the reason; the start-up goes on and the window is usable.
TEST_F(MainViewOnAMachine, ALogonDiskThatDoesNotMountAtStartUpIsNamed) {
    struct Case {
        const char* name;
        std::string image;
        int64_t size;
        std::string named;
    } cases[] = {
        {"a missing image", "C:\\Images\\gone.img", 16 * 1048576, "L: (C:\\Images\\gone.img)\r\n"},
        {"more memory than the machine has", "", int64_t(1) << 50, "L:\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUserVolumeList disks;
        auto disk = std::make_unique<TLogonVolume>();
        disk->SetLetter('L');
        disk->Size = c.size;
        disk->FileSystem = fsFAT;
        disk->ImageFile = c.image;
        disk->AutoMount = true;
        disks.Add(std::move(disk));
        WriteConfig({}, {}, disks);
        TMachineMainView view;
        Start(view);
        ASSERT_EQ(Prompt.Shown.size(), 1u);
        const std::string prefix = "One or more volumes could not be mounted. " + c.named;
        const std::string& text = Prompt.Shown[0].Text;
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_NE(text.find("NT error code = "), std::string::npos) << "the reason follows: " << text;
        EXPECT_EQ(RamDisks(), "");
        Prompt.Shown.clear();
        Quit(view);
    }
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

// Every save of ramdisk.xml writes its shared list of applications back as it was read: the saving user's own
// list, empty or not, never takes its place.
TEST_F(MainViewOnAMachine, ASaveKeepsTheFilesSharedApplications) {
    const std::vector<std::string> shared = {"C:\\Tools\\shared.exe", "\"C:\\Program Files\\b.exe\" /q"};
    const std::vector<std::string> ownLists[] = {{}, {"C:\\Tools\\mine.exe"}};
    win32sim::SetShellExecuteResult([](const win32sim::ShellExecution&) { return DWORD(ERROR_SUCCESS); });
    for (const std::vector<std::string>& ownList : ownLists) {
        SCOPED_TRACE(ownList.size());
        TAutoStartingApps fromFile;
        fromFile.SetItems(shared);
        WriteConfig({}, fromFile, TUserVolumeList{});
        TAutoStartingApps own;
        own.SetItems(ownList);
        own.SaveToUserSettings();
        TMachineMainView view;
        Start(view);
        EXPECT_EQ(view.Apps()->Items(), ownList);
        // A change of the configuration saves the file at once, and Quit saves it again.
        Forward(view, QStringLiteral("memgui.exe /add:type=logon,letter=T,size=16M,fs=FAT,mount=no"));
        EXPECT_EQ(Listed(view), "T");
        EXPECT_EQ(FileApps(), shared);
        Quit(view);
        EXPECT_EQ(FileApps(), shared);
        Prompt.Shown.clear();
    }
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
        EXPECT_EQ(FileApps(), std::vector<std::string>{"C:\\Tools\\old.exe"}) << "the shared list stays";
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

} // namespace mainview_machine_test
} // namespace guitest
