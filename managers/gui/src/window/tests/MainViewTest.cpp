// The main window's life against recording steps: the start-up order with each step's failure, closing to
// the tray, Quit and the end of the session with failing saves, the closure unmount with its removal waits,
// the single-instance messages and the timer.
#include "MainViewStepNames.h"

namespace guitest {
namespace mainview_test {

// Raising config, settings or language-menu steps and failed logon mounts show a message and let
// start-up go on. A library returning false, raising boot disks or any command-line failure end
// start-up there, uninitialised; a silent abort shows nothing.
TEST_F(MainViewTest, StartUpRunsItsStepsInOrderAndEachFailureEndsWhatTheWindowSays) {
    struct Case {
        const char* name;
        std::map<std::string, TFailure> failing;
        bool elevated;
        // steps is the expected log in order, shown the texts put before the user, and initialised
        // the state left afterwards.
        std::vector<std::string> steps;
        std::vector<std::string> shown;
        bool initialised;
    } cases[] = {
        {"every step succeeds", {}, false, kFullStart, {}, true},
        {"an administrator starts no applications", {}, true, Without({"StartApplications"}), {}, true},
        {"unreadable ramdisk.xml: the settings are still read",
         {{"LoadConfig 1", TFailure::Raise}},
         false,
         kFullStart,
         {"Error reading config file: LoadConfig 1 failed"},
         true},
        {"unreadable settings", {{"LoadSettings", TFailure::Raise}}, false, kFullStart, {"LoadSettings failed"}, true},
        {"no language menu",
         {{"BuildLanguageMenu", TFailure::Raise}},
         false,
         kFullStart,
         {"BuildLanguageMenu failed"},
         true},
        {"the library does not start: no disk mounted, the window still answers later starts",
         {{"InitializeVolumeLibrary", TFailure::ReturnFalse}},
         false,
         UpTo("InitializeVolumeLibrary"),
         {"Driver initialisation failed"},
         false},
        {"logon disks that do not mount",
         {{"MountLogonVolumes", TFailure::VolumeError}},
         false,
         kFullStart,
         {"One or more volumes could not be mounted. MountLogonVolumes failed"},
         true},
        {"boot disks that cannot be read",
         {{"LoadBootVolumes", TFailure::Raise}},
         false,
         UpTo("LoadBootVolumes"),
         {"LoadBootVolumes failed"},
         false},
        {"a failing command of the command line",
         {{"ProcessCommandLine memgui.exe /mount:all", TFailure::VolumeError}},
         false,
         UpTo("ProcessCommandLine memgui.exe /mount:all"),
         {"ProcessCommandLine memgui.exe /mount:all failed"},
         false},
        {"a command given up silently",
         {{"ProcessCommandLine memgui.exe /mount:all", TFailure::SilentAbort}},
         false,
         UpTo("ProcessCommandLine memgui.exe /mount:all"),
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt belongs to the fixture and outlives each case, so its record is emptied
        // first.
        Prompt.Shown.clear();
        TRecordingMainView view;
        view.Failing = c.failing;
        view.Elevated = c.elevated;
        // Matches the ProcessCommandLine name in kFullStart, which lets a case aim its failure at
        // that step.
        view.SetCommandLine(QStringLiteral("memgui.exe /mount:all"));
        view.FormCreate();
        EXPECT_EQ(Steps(view.Log), c.steps);
        EXPECT_EQ(Prompt.Texts(), c.shown);
        EXPECT_EQ(view.Initialised(), c.initialised);
        EXPECT_EQ(view.CanControl(), c.initialised);
        EXPECT_EQ(view.windowTitle(), QStringLiteral("Quillbarrow RAM Disk"));
        ASSERT_NE(view.TrayIcon(), nullptr);
        // The tray shows once start-up reached the library step, even when that step returned
        // false; every case here reaches it.
        bool trayShown = std::find(c.steps.begin(), c.steps.end(), "InitializeVolumeLibrary") != c.steps.end();
        EXPECT_EQ(view.TrayIcon()->Visible(), trayShown);
        EXPECT_EQ(view.ConfigFile(), QStringLiteral("C:\\ProgramData\\Quillbarrow\\RAM Disk\\ramdisk.xml"));
    }
}

// A window started light keeps following the user's value: a switch to dark is shown at the next showing of
// a form, and the switch back restores the look of before.
TEST_F(MainViewTest, AWindowStartedLightFollowsTheThemeValueAtTheNextShowing) {
    // The light style object and palette are kept to check that the switch back restores them.
    QStyle* lightStyle = QApplication::style();
    const QString lightName = lightStyle->name();
    const QPalette lightPalette = QApplication::palette();
    bool dark = false;
    TRecordingMainView view;
    // The lambda reads dark by reference, so each later showing sees the value set just before it.
    view.DarkValue = [&] { return dark; };
    view.FormCreate();
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "ApplyDarkMode"), 0) << "light at start";
    QDialog form;
    form.show();
    form.hide();
    // Showing while the value is light leaves the very same style object installed.
    EXPECT_EQ(QApplication::style(), lightStyle);
    dark = true;
    form.show();
    // The switch shows at the form's next show: the dark style is installed and the window colour
    // is 53,53,53.
    EXPECT_NE(qobject_cast<TDarkStyle*>(QApplication::style()), nullptr);
    EXPECT_EQ(form.palette().color(QPalette::Window), QColor(53, 53, 53));
    form.hide();
    dark = false;
    form.show();
    // Back to light, the style is compared by name, not by object, while the palette must equal
    // the saved one.
    EXPECT_EQ(QApplication::style()->name(), lightName);
    EXPECT_TRUE(QApplication::palette() == lightPalette);
}

// Control needs a finished start-up plus elevation or user access. Of five cases only
// started-and-elevated and started-with-access may control.
TEST_F(MainViewTest, CanControlNeedsStartUpAndRightsOrUserAccess) {
    struct Case {
        bool started, elevated, userAccess, can;
    } cases[] = {
        {true, false, true, true},  {true, true, false, true},   {true, false, false, false},
        {false, true, true, false}, {false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.started << c.elevated << c.userAccess);
        Prompt.Shown.clear();
        TRecordingMainView view;
        if (!c.started) view.Failing = {{"InitializeVolumeLibrary", TFailure::ReturnFalse}};
        view.Elevated = c.elevated;
        view.UserAccess = c.userAccess;
        view.FormCreate();
        EXPECT_EQ(view.CanControl(), c.can);
        // A user who may change nothing hears of it at every showing.
        Prompt.Shown.clear();
        view.show();
        view.hide();
        view.show();
        // Each showing of a started window that may not control brings one notice, so two showings
        // bring two. An uninitialised window shows none.
        size_t notices = c.started && !c.can ? 2 : 0;
        EXPECT_EQ(Prompt.Shown.size(), notices);
        for (const auto& shown : Prompt.Shown)
            EXPECT_EQ(shown.Text.rfind("You are running this application as a regular user", 0), 0u);
    }
}

// Close is refused and the window hides, with the tray notice on the first close only.
// FinallyClosed is not emitted and nothing is unmounted.
TEST_F(MainViewTest, ClosingHidesToTheTrayWithTheNoticeOnce) {
    TRecordingMainView view;
    view.FormCreate();
    view.show();
    QSignalSpy finished(&view, &TfmMainView::FinallyClosed);
    EXPECT_FALSE(view.close());
    EXPECT_FALSE(view.isVisible());
    ASSERT_EQ(Prompt.Shown.size(), 1u);
    EXPECT_EQ(Prompt.Shown[0].Text, "The application will remain running in the notification area. In order to "
                                    "quit it choose 'Quit' from the popup menu.");
    view.ShowMainWindow();
    EXPECT_TRUE(view.isVisible());
    view.close();
    EXPECT_EQ(Prompt.Shown.size(), 1u) << "the notice comes once";
    EXPECT_EQ(finished.count(), 0);
    EXPECT_FALSE(view.FormDestroyed());
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "UnmountLogonVolumes"), 0);
}

TEST_F(MainViewTest, QuitAsksOnceForTheLogonDisksAndCancelKeepsEverything) {
    TRecordingMainView view;
    view.FormCreate();
    view.show();
    // LogonDisks is the count the question names; Handles are the volumes whose removal the
    // closure waits for.
    view.LogonDisks = 2;
    view.Handles = {0x11, 0x22};
    QSignalSpy finished(&view, &TfmMainView::FinallyClosed);
    // Only the first question is answered Cancel, which leaves the window visible, not closing and
    // with no step run.
    Prompt.Answers = {{TPromptAnswer::Cancel, false}};
    view.Log.clear();
    view.Actions().Find("acExit")->trigger();
    ASSERT_EQ(Prompt.Shown.size(), 1u);
    EXPECT_EQ(Prompt.Shown[0].Icon, TPromptIcon::Warning);
    EXPECT_EQ(Prompt.Shown[0].Text, "There are 2 logon-time RAM disks mounted. If you quit the application now, "
                                    "they will be immediately dismounted.\r\n\r\nPlease confirm dismounting all "
                                    "these RAM disks.");
    EXPECT_TRUE(view.isVisible());
    EXPECT_FALSE(view.Closing());
    EXPECT_TRUE(Steps(view.Log).empty());

    // Asked again, the quit goes on. Settings and configuration are saved before the wait dialog,
    // the unmount and the library's finalisation.
    view.Actions().Find("acExit")->trigger();
    EXPECT_EQ(Prompt.Shown.size(), 2u);
    EXPECT_EQ(Steps(view.Log), (std::vector<std::string>{"SaveSettings", "SaveConfig 1", "WaitDialog Unmounting...",
                                                         "UnmountLogonVolumes", "FinalizeVolumeLibrary"}));
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(view.ClosureDone());
    // The wait consumes both handles' removals, so none is left recorded.
    EXPECT_EQ(view.RemovedHandles().Count(), 0u) << "each removal was waited for";
}

// A failing step shows its message and later steps still run. Quit ends by finalising the library;
// the session's end instead sets a block reason first and clears it last.
TEST_F(MainViewTest, EachClosureStepIsGuardedOnItsOwn) {
    struct Case {
        const char* name;
        bool session;
        std::map<std::string, TFailure> failing;
        std::vector<std::string> steps;
        std::vector<std::string> shown;
        bool shownAfterUnmount = false;
    } cases[] = {
        {"quit with failing saves still unmounts",
         false,
         {{"SaveSettings", TFailure::Raise}, {"SaveConfig 1", TFailure::Raise}},
         {"SaveSettings", "SaveConfig 1", "WaitDialog Unmounting...", "UnmountLogonVolumes", "FinalizeVolumeLibrary"},
         {"SaveSettings failed", "SaveConfig 1 failed"}},
        {"quit with a failing unmount",
         false,
         {{"UnmountLogonVolumes", TFailure::VolumeError}},
         {"SaveSettings", "SaveConfig 1", "WaitDialog Unmounting...", "UnmountLogonVolumes", "FinalizeVolumeLibrary"},
         {"Dismounting volumes on closure failed: UnmountLogonVolumes failed"}},
        // Their messages wait until the disks are saved and unmounted: a box left open must not hold that up.
        {"session end with failing saves still unmounts and clears its reason",
         true,
         {{"SaveSettings", TFailure::VolumeError}, {"SaveConfig 1", TFailure::Raise}},
         {"SetBlockReason Saving to image...", "SaveSettings", "SaveConfig 1", "WaitDialog Unmounting...",
          "UnmountLogonVolumes", "ClearBlockReason"},
         {"SaveSettings failed", "SaveConfig 1 failed"},
         true},
        {"session end with a failing unmount",
         true,
         {{"UnmountLogonVolumes", TFailure::VolumeError}},
         {"SetBlockReason Saving to image...", "SaveSettings", "SaveConfig 1", "WaitDialog Unmounting...",
          "UnmountLogonVolumes", "ClearBlockReason"},
         {"Dismounting volumes at session termination failed:\r\nUnmountLogonVolumes failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingMainView view;
        view.FormCreate();
        view.Handles = {0x11};
        view.Log.clear();
        Prompt.Shown.clear();
        // Set after FormCreate, so start-up runs clean and only the closure fails.
        view.Failing = c.failing;
        std::vector<bool> unmountedAtShow;
        // At each shown message, records whether the unmount has already run.
        Prompt.OnShow = [&] {
            unmountedAtShow.push_back(std::count(view.Log.begin(), view.Log.end(), "UnmountLogonVolumes") > 0);
        };
        if (c.session) {
            view.SessionEnding();
        } else {
            view.Quit();
        }
        Prompt.OnShow = nullptr;
        EXPECT_EQ(Steps(view.Log), c.steps);
        EXPECT_EQ(Prompt.Texts(), c.shown);
        if (c.shownAfterUnmount) {
            // In this session case every message appears only after the unmount.
            EXPECT_EQ(unmountedAtShow, std::vector<bool>(c.shown.size(), true));
        }
        EXPECT_TRUE(view.Closing());
    }
}

// After the session's end, Quit saves settings again but does not unmount a second time, and
// neither shows anything.
TEST_F(MainViewTest, TheSessionsEndUnmountsOnceAndTheCloseAfterItDoesNotAgain) {
    TRecordingMainView view;
    view.FormCreate();
    view.Handles = {0x11, 0x22};
    view.Log.clear();
    view.SessionEnding();
    view.Quit();
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "UnmountLogonVolumes"), 1);
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "SaveSettings"), 2);
    EXPECT_TRUE(Prompt.Shown.empty());
}

// Without a started library, Quit only saves settings and finalises: no configuration save, no
// wait dialog, no unmount.
TEST_F(MainViewTest, AnUninitialisedWindowSavesNoConfigurationAndNoDisksMeansNoWait) {
    TRecordingMainView view;
    view.Failing = {{"InitializeVolumeLibrary", TFailure::ReturnFalse}};
    view.FormCreate();
    view.Log.clear();
    Prompt.Shown.clear();
    view.Quit();
    EXPECT_EQ(Steps(view.Log), (std::vector<std::string>{"SaveSettings", "FinalizeVolumeLibrary"}));
}

// 0x22 never reports its removal, and a removal of 0x22 is already recorded before Quit.
TEST_F(MainViewTest, ARemovalThatNeverComesIsReportedAndAnOldReportDoesNotCount) {
    TRecordingMainView view;
    view.FormCreate();
    view.Handles = {0x11, 0x22};
    view.Lost = {0x22};
    view.ReportDirectly = true;
    // An earlier volume with the handle 0x22 was removed and nobody waited for it.
    view.RemovedHandles().Add(0x22);
    unsigned polls = 0;
    // Replaces the sleep between polls with a counter, so the polls can be counted.
    view.SetRemovalSleep([&](unsigned) { ++polls; });
    Prompt.Shown.clear();
    view.Quit();
    ASSERT_EQ(Prompt.Shown.size(), 1u);
    EXPECT_EQ(Prompt.Shown[0].Text, "Dismounting volumes on closure failed: 1 of the unmounted RAM disks did not "
                                    "report their removal in time.");
    // 0x11 is found at the first poll. 0x22 is polled 601 times until the time-out, since the
    // earlier record does not count, and one disk is reported.
    EXPECT_EQ(polls, 1u + 601u) << "0x11 at once, then 0x22 until the time-out";
}

// Five messages go through the real server: show, three command lines and one with the unknown id
// 9, which is accepted and ignored. Lines run in arrival order and only the failing one's error is
// shown.
TEST_F(MainViewTest, ForwardedMessagesActOnTheMainThreadAndTheirErrorsAreShown) {
    QTemporaryDir folder;
    TRecordingMainView view;
    view.FormCreate();
    // The real server, started as start-up starts it.
    view.SingleInstance()->SetServerId(folder.path(), SingleInstanceServerId(QStringLiteral("alice")));
    // The server's id lives in a temporary folder, apart from any other instance.
    ASSERT_TRUE(view.SingleInstance()->StartServer());
    view.hide();
    view.Log.clear();
    view.Failing = {{"ProcessCommandLine memgui.exe /mount:Q", TFailure::VolumeError}};
    for (const TInstanceMessage& message : std::vector<TInstanceMessage>{
             {kShowWindow, {}},
             {kRunCommandLine, QStringLiteral("memgui.exe /mount:R")},
             {9, QStringLiteral("ignored")},
             {kRunCommandLine, QStringLiteral("memgui.exe /mount:Q")},
             {kRunCommandLine, QStringLiteral("memgui.exe /mount:S")},
         }) {
        // Sends from another thread while this one pumps events, so the server, served by this
        // thread's event loop, can answer.
        auto sent = std::async(std::launch::async, [&] {
            return SendToFirstInstance(folder.path(), SingleInstanceServerId(QStringLiteral("alice")), message, 10000);
        });
        while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // Each send succeeds, including the ignored id and the line that fails when run.
        ASSERT_TRUE(sent.get());
    }
    // Lines may run after their send returns, so this waits until all three have run.
    QTRY_COMPARE(std::count_if(view.Log.begin(), view.Log.end(),
                               [](const std::string& s) { return s.rfind("ProcessCommandLine", 0) == 0; }),
                 3);
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(Prompt.Texts(), std::vector<std::string>{"ProcessCommandLine memgui.exe /mount:Q failed"});
    std::vector<std::string> commands;
    for (const std::string& s : view.Log) {
        if (s.rfind("ProcessCommandLine", 0) == 0) commands.push_back(s);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"ProcessCommandLine memgui.exe /mount:R",
                                                  "ProcessCommandLine memgui.exe /mount:Q",
                                                  "ProcessCommandLine memgui.exe /mount:S"}));
}

// Three frames from one write wait while a modal dialog is up. When it closes, the lines run in
// order and the show takes effect.
TEST_F(MainViewTest, ForwardedFramesOfOneWriteWaitForAModalDialogThenEachRunsInOrder) {
    QTemporaryDir folder;
    TRecordingMainView view;
    view.FormCreate();
    view.SingleInstance()->SetServerId(folder.path(), SingleInstanceServerId(QStringLiteral("alice")));
    ASSERT_TRUE(view.SingleInstance()->StartServer());
    view.hide();
    view.Log.clear();
    auto lines = [&view] {
        std::vector<std::string> run;
        for (const std::string& s : view.Log) {
            if (s.rfind("ProcessCommandLine", 0) == 0) run.push_back(s);
        }
        return run;
    };
    // Heard after the window's own handler of each message: by then the window has had its chance to act.
    int heard = 0;
    // Queued, so the count rises only after the window's own handler has had each message.
    QObject::connect(
        view.SingleInstance(), &TSingleInstance::MessageQueued, &view, [&] { ++heard; }, Qt::QueuedConnection);
    QDialog box(&view);
    box.setModal(true);
    box.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &box);

    // A raw peer writes three committed frames at once.
    const std::vector<TInstanceMessage> sent = {{kRunCommandLine, QStringLiteral("memgui.exe /mount:R")},
                                                {kShowWindow, {}},
                                                {kRunCommandLine, QStringLiteral("memgui.exe /mount:S")}};
    QByteArray wire;
    // Each frame is followed by the committed marker, all three in one buffer.
    for (const TInstanceMessage& message : sent) wire += EncodeInstanceFrame(message) + kFrameCommitted;
    QLocalSocket raw;
    raw.connectToServer(view.SingleInstance()->SocketPath());
    ASSERT_TRUE(raw.waitForConnected(10000));
    raw.write(wire);
    ASSERT_TRUE(raw.waitForBytesWritten(10000));
    // The peer leaves at once; the frames already written must still be taken.
    raw.disconnectFromServer();
    while (heard < 3) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // While the modal dialog is up, no line has run and the window has not been shown.
    EXPECT_TRUE(lines().empty()) << "nothing runs while the dialog is up";
    EXPECT_FALSE(view.isVisible());

    box.hide();
    while (lines().size() < 2) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(lines(), (std::vector<std::string>{"ProcessCommandLine memgui.exe /mount:R",
                                                 "ProcessCommandLine memgui.exe /mount:S"}));
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.SingleInstance()->QueuedCount(), 0u);
}

// A line a later start hands over while the quit question is up waits for it; once the user has chosen Quit
// it runs before the configuration is saved, as its sender was told. From then on later starts are refused
// and hear so.
TEST_F(MainViewTest, ALineTakenWhileTheWindowQuitsRunsBeforeTheSavesAndLaterOnesAreRefused) {
    // A line forwarded while the quit question is up is taken and runs before the saves. Once the
    // window is destroyed, later forwards are refused.
    QTemporaryDir folder;
    const QString id = SingleInstanceServerId(QStringLiteral("alice"));
    TRecordingMainView view;
    view.FormCreate();
    view.SingleInstance()->SetServerId(folder.path(), id);
    ASSERT_TRUE(view.SingleInstance()->StartServer());
    view.show();
    // One logon disk makes Quit ask, which is the moment to forward a line.
    view.LogonDisks = 1;
    view.Handles = {0x11};
    const auto forward = [&](const TInstanceMessage& message) {
        auto sent =
            std::async(std::launch::async, [&] { return ForwardToFirstInstance(folder.path(), id, message, 10000); });
        while (sent.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return sent.get();
    };
    std::vector<TForwardResult> whileAsked;
    // Runs while the question is shown, so the forward must come back Taken while the window is
    // still asking.
    Prompt.OnShow = [&] {
        whileAsked.push_back(forward({kRunCommandLine, QStringLiteral("memgui.exe /add:type=logon,letter=T")}));
    };
    view.Log.clear();
    view.Actions().Find("acExit")->trigger();
    Prompt.OnShow = nullptr;
    EXPECT_EQ(whileAsked, std::vector<TForwardResult>{TForwardResult::Taken});
    EXPECT_EQ(Steps(view.Log), (std::vector<std::string>{"ProcessCommandLine memgui.exe /add:type=logon,letter=T",
                                                         "SaveSettings", "SaveConfig 1", "WaitDialog Unmounting...",
                                                         "UnmountLogonVolumes", "FinalizeVolumeLibrary"}));
    EXPECT_TRUE(view.FormDestroyed());
    // After destruction, both a command line and a show request are refused, and nothing is left
    // queued.
    EXPECT_EQ(forward({kRunCommandLine, QStringLiteral("memgui.exe /mount:all")}), TForwardResult::Refused);
    EXPECT_EQ(forward({kShowWindow, {}}), TForwardResult::Refused);
    EXPECT_EQ(view.SingleInstance()->QueuedCount(), 0u);
}

} // namespace mainview_test
} // namespace guitest
