// The main window's parts against recording steps: the timer and the status bar, the add dialog's image
// buttons, the tray menu built at each popup, and the form's named components.
#include "MainViewStepNames.h"

namespace guitest {
namespace mainview_test {

// The tick count advances on every call, hidden or not. Five hidden calls and 115 visible ones
// make Ticks() 120, so the memory is read at ticks 60 and 120.
TEST_F(MainViewTest, TheTimerReadsStatisticsOnlyWhileVisibleAndRefreshesEveryMinute) {
    TRecordingMainView view;
    // Counters give each visible tick statistics to show; they are removed near the end.
    view.Counters = TEngineCounters{0, 0, 1000, 2000};
    view.FormCreate();
    view.Log.clear();
    for (int i = 0; i < 5; ++i) view.tmMainTimer();
    EXPECT_TRUE(view.Log.empty()) << "a hidden window reads nothing";
    view.show();
    view.Log.clear();
    for (int i = 5; i < 120; ++i) view.tmMainTimer();
    // Each visible tick reads the statistics once: 120 − 5 = 115.
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "ReadStatistics"), 115);
    EXPECT_EQ(std::count(view.Log.begin(), view.Log.end(), "AvailableMemory"), 2) << "ticks 60 and 120";
    EXPECT_EQ(view.Ticks(), 120u);
    // The tray hint starts with the 21 characters of the name and a space, and repeats the gear
    // mark after a CRLF.
    EXPECT_TRUE(view.StatusPanel(0)->text().startsWith(QStringLiteral("\u2699\uFE0F")));
    EXPECT_EQ(view.TrayIcon()->Hint().substr(0, 21), "Quillbarrow RAM Disk ");
    EXPECT_NE(view.TrayIcon()->Hint().find("\r\n\u2699\uFE0F"), std::string::npos);

    view.Counters.reset();
    view.tmMainTimer();
    EXPECT_EQ(view.StatusPanel(1)->text(), QStringLiteral(" ")) << "no statistics key";
}

// A click on the statistics panel flips the speed mode and saves settings as the only step. A
// click on the bar outside the panel flips it back.
TEST_F(MainViewTest, AClickOnTheStatusBarSwitchesTheModeAndSavesIt) {
    TRecordingMainView view;
    view.Counters = TEngineCounters{0, 0, 1000, 2000};
    view.FormCreate();
    view.show();
    bool speed = view.StatSpeed();
    view.Log.clear();
    QTest::mouseClick(view.StatusPanel(1), Qt::LeftButton);
    EXPECT_NE(view.StatSpeed(), speed);
    EXPECT_EQ(Steps(view.Log), std::vector<std::string>{"SaveSettings"});
    // The panel starts with the lightning mark in speed mode, and with the chart mark otherwise.
    EXPECT_TRUE(view.StatusPanel(1)->text().startsWith(view.StatSpeed() ? QStringLiteral("\u26A1")
                                                                        : QString::fromUcs4(U"\U0001F4C8")));
    QTest::mouseClick(view.statusBar(), Qt::LeftButton);
    EXPECT_EQ(view.StatSpeed(), speed);
}

// The letters of a tray disk item's enabled commands: Browse, Mount, Unmount, Save to Image, Properties.
std::string EnabledCommands(QMenu& item) {
    // Maps object names to letters. The result follows the item's action order, and disabled or
    // other actions add nothing: "MP" means only Mount and Properties are enabled.
    const std::pair<const char*, char> letters[] = {
        {"acBrowse", 'B'}, {"acMount", 'M'}, {"acUnmount", 'U'}, {"acSaveToImage", 'S'}, {"acProperties", 'P'}};
    std::string enabled;
    for (QAction* action : item.actions()) {
        for (const auto& [name, letter] : letters) {
            if (action->objectName() == QLatin1String(name) && action->isEnabled()) enabled += letter;
        }
    }
    return enabled;
}

// The add dialog the window runs has its image buttons: browsing asks the file prompt for an existing image.
TEST_F(MainViewTest, TheAddDialogsImageButtonsAreTheWindows) {
    // ExecuteDialog answers false without running the dialog, so ExecuteAddDiskDialog returns at
    // once, still wiring the callbacks.
    class TDialogView final : public TRecordingMainView {
    public:
        bool ExecuteDialog(QDialog&) override { return false; }
    } view;
    // Records every request and always gives the same path.
    class TOneFilePrompt final : public IFilePrompt {
    public:
        std::optional<std::string> Ask(const TFilePromptRequest& request) override {
            Asked.push_back(request);
            return std::string("C:\\Images\\a.img");
        }
        std::vector<TFilePromptRequest> Asked;
    } prompt;
    TScopedFilePrompt scoped(prompt);
    TAddDiskMachine machine;
    // 4 GiB (1 << 32), only R free, no existing files and NUMA node 0.
    machine.AvailableMemory = [] { return uint64_t(1) << 32; };
    machine.FreeDriveLetters = [] { return std::set<char>{'R'}; };
    machine.FileExists = [](const std::string&) { return false; };
    machine.FileSize = [](const std::string&) { return int64_t(0); };
    machine.HighestNumaNode = [] { return std::optional<uint32_t>(0); };
    machine.Windows8OrLater = [] { return true; };
    TfmAddDisk dialog(&view, 0, machine);
    // Both callbacks are empty until the window runs the dialog, and are set even though the run
    // answers false.
    ASSERT_FALSE(dialog.BrowseImageFile);
    ASSERT_FALSE(dialog.CreateImage);
    EXPECT_FALSE(view.ExecuteAddDiskDialog(dialog));
    ASSERT_TRUE(dialog.BrowseImageFile);
    ASSERT_TRUE(dialog.CreateImage);
    EXPECT_EQ(dialog.BrowseImageFile(&dialog, TfmAddDisk::ImageFileFilter()), std::string("C:\\Images\\a.img"));
    ASSERT_EQ(prompt.Asked.size(), 1u);
    EXPECT_EQ(prompt.Asked[0].Kind, TFilePromptKind::Open);
    EXPECT_EQ(prompt.Asked[0].Filter, "Quillbarrow Volume Image (*.img)");
}

TEST_F(MainViewTest, TheTrayMenuIsBuiltAtEachPopupFromTheDisksOfThatMoment) {
    // before and after hold the enabled-command letters of R and S at each popup. all tells
    // whether Mount All and Unmount All are enabled.
    struct Case {
        const char* name;
        bool started; // false: start-up stops early and the window cannot control anything
        std::string before[2], after[2];
        bool all;
    } cases[] = {
        {"initialised", true, {"BUSP", "MP"}, {"BUSP", "BUSP"}, true},
        {"uninitialised", false, {"", ""}, {"", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingMainView view;
        FakeDiskFacts facts;
        view.SetDiskFacts(&facts);
        // A library start returning false leaves nothing enabled, neither per disk nor for all
        // disks.
        if (!c.started) view.Failing = {{"InitializeVolumeLibrary", TFailure::ReturnFalse}};
        view.FormCreate();
        ASSERT_EQ(view.Initialised(), c.started);
        // R is added with true and S with false; S's commands become R's once its Mounted flag is
        // set between popups.
        view.Volumes().Add(LogonDisk('R', 100, true));
        view.Volumes().Add(LogonDisk('S', 200, false));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first popup" : "after S was mounted");
            // The menu is rebuilt from the list at each aboutToShow, so the second round sees S
            // mounted.
            emit view.TrayMenu()->aboutToShow();
            std::vector<QMenu*> items;
            // Disk items are the entries with a submenu; the all-disk actions are plain entries of
            // the same menu.
            for (QAction* action : view.TrayDisksMenu()->actions()) {
                if (action->menu()) items.push_back(action->menu());
            }
            ASSERT_EQ(items.size(), 2u);
            EXPECT_EQ(items[0]->title(), QStringLiteral("R: [100 MB FAT32] "));
            EXPECT_EQ(items[1]->title(), QStringLiteral("S: [200 MB FAT32] "));
            const std::string* expected = round == 0 ? c.before : c.after;
            EXPECT_EQ(EnabledCommands(*items[0]), expected[0]);
            EXPECT_EQ(EnabledCommands(*items[1]), expected[1]);
            // The menu holds the window's own action, so its enabled state is the one the window
            // set.
            EXPECT_TRUE(view.TrayDisksMenu()->actions().contains(view.Actions().Action(acMountAll)));
            EXPECT_EQ(view.Actions().Action(acMountAll)->isEnabled(), c.all);
            EXPECT_EQ(view.Actions().Action(acUnmountAll)->isEnabled(), c.all);
            // What the engine reports between two popups.
            view.Volumes().GetItem(1).Mounted = true;
        }
    }
}

TEST_F(MainViewTest, TheWindowHasItsNamedComponents) {
    TRecordingMainView view;
    for (const char* name :
         {"isSingleInstance", "stMainView", "tbMain", "sbMain", "mmMainMenu", "pmTray", "pmView", "tmMain", "tbAdd",
          "tbDelete", "tbRefresh", "tbMountDisk", "tbUnmountDisk", "tbSaveToImage", "tbHelp", "miLanguage"})
        EXPECT_NE(view.findChild<QObject*>(QString::fromLatin1(name)), nullptr) << name;
    // Every action of the table is the window's, so that its shortcut works in the window.
    for (const TDiskActionSpec& entry : DiskActionSpecs()) {
        // Each table entry has an action of that name and caption, added to the window itself.
        QAction* action = view.Actions().Find(entry.Name);
        ASSERT_NE(action, nullptr) << entry.Name;
        EXPECT_EQ(action->text(), QString::fromUtf8(entry.Caption));
        EXPECT_TRUE(view.actions().contains(action)) << entry.Name;
    }
    EXPECT_EQ(view.Actions().Find("acDelete")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Delete));
    EXPECT_EQ(view.Actions().Find("acUserManual")->shortcut(), QKeySequence(Qt::Key_F1));
    // Design sizes at 120 pixels per inch, on a screen of 96.
    EXPECT_EQ(view.size(), QSize(640, 340));
    // The third status panel is 50 pixels wide; the disk list has seven columns.
    EXPECT_EQ(view.StatusPanel(2)->width(), 50);
    EXPECT_EQ(view.findChild<QTreeView*>(QStringLiteral("stMainView"))->model()->columnCount(), 7);
}

} // namespace mainview_test
} // namespace guitest
