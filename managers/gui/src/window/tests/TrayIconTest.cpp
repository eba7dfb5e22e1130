// The tray icon's rules against a recording icon; Qt's tray icon where the platform has no tray.
#include "Application.h"
#include "TrayIcon.h"

#include <QMenu>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the shell operations with the tooltip they carried, and the menus popped up.
class TRecordingTrayIcon final : public TCustomTrayIcon {
public:
    explicit TRecordingTrayIcon(std::vector<std::string>& log) : FLog(log) {}
    // Release runs here, while the recording overrides still exist: from the base destructor a
    // virtual call would no longer reach this class's ShellDelete, and the test expects a "delete"
    // after destruction.
    ~TRecordingTrayIcon() override { Release(); }

protected:
    void ShellAdd() override { FLog.push_back("add " + Tooltip()); }
    void ShellModify() override { FLog.push_back("modify " + Tooltip()); }
    void ShellDelete() override { FLog.push_back("delete"); }
    void ShellPopup(QMenu& menu, QPoint at) override {
        FLog.push_back("popup " + menu.title().toStdString() + " " + std::to_string(at.x()) + "," +
                       std::to_string(at.y()));
    }

private:
    // The log is held by reference, so it must outlive the icon; the first test reads it after the
    // icon's scope has ended.
    std::vector<std::string>& FLog;
};

using Log = std::vector<std::string>;

TEST(TrayIconTest, ShownHiddenAndKeptCurrentOnlyWhileVisible) {
    Log log;
    {
        TRecordingTrayIcon icon(log);
        icon.SetHint("hidden hint"); // nothing to tell the shell while hidden
        icon.SetVisible(true);
        icon.SetVisible(true);
        icon.SetHint("Free RAM: 1,000 MB");
        icon.SetHint("Free RAM: 1,000 MB");
        icon.SetCustomTip(true);
        icon.SetIcon(QIcon());
        icon.SetVisible(false);
        icon.SetVisible(false);
        // The repeated SetVisible(true) and SetVisible(false) calls add no entries, and the add
        // carries the hint that was set while the icon was hidden.
        EXPECT_EQ(log, (Log{"add hidden hint", "modify Free RAM: 1,000 MB", "modify Free RAM: 1,000 MB",
                            "modify Free RAM: 1,000 MB", "delete"}));
        // The log is cleared so that the check after the scope sees only what the destructor
        // wrote.
        log.clear();
    }
    // Destroyed hidden, the icon still leaves the shell.
    EXPECT_EQ(log, (Log{"delete"}));
}

TEST(TrayIconTest, TooltipIsTheHintCutToTheShellsLengthOrTheTitle) {
    const std::string emoji = "\xF0\x9F\x92\xBE"; // one character, two UTF-16 units
    struct Case {
        const char* name;
        std::string hint;
        std::string tooltip;
    };
    const Case cases[] = {
        {"empty", "", kApplicationTitle},
        {"short", "Quillbarrow RAM Disk 1.0\r\nFree RAM: 512 MB", "Quillbarrow RAM Disk 1.0\r\nFree RAM: 512 MB"},
        {"127 kept", std::string(127, 'a'), std::string(127, 'a')},
        {"200 cut to 127", std::string(200, 'b'), std::string(127, 'b')},
        {"counted in UTF-16 units",
         [] {
             std::string s;
             // 130 two-byte sequences (260 bytes) must come back as 127 of them (254 bytes), which
             // shows that the cut counts UTF-16 units, not bytes.
             for (int i = 0; i < 130; i++) s += "\xC3\xA9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 127; i++) s += "\xC3\xA9";
             return s;
         }()},
        {"a pair across the cut is left out whole", std::string(126, 'c') + emoji + "dd", std::string(126, 'c')},
        {"a pair before the cut is kept", std::string(125, 'c') + emoji + "dd", std::string(125, 'c') + emoji},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The free function and the icon's own Tooltip must give the same result for every case.
        EXPECT_EQ(TrayTooltip(c.hint), c.tooltip);
        Log log;
        TRecordingTrayIcon icon(log);
        // Setting a different hint first makes each case a real change, so an empty hint must
        // replace "x" with the application title.
        icon.SetHint("x");
        icon.SetHint(c.hint);
        EXPECT_EQ(icon.Tooltip(), c.tooltip);
    }
}

TEST(TrayIconTest, ClickIsAPressAndAReleaseOnTheIcon) {
    Log log;
    TRecordingTrayIcon icon(log);
    int clicks = 0;
    icon.OnClick = [&](TCustomTrayIcon& sender) {
        EXPECT_EQ(&sender, &icon);
        clicks++;
    };
    icon.LeftButtonUp(); // released over the icon after a press elsewhere
    EXPECT_EQ(clicks, 0);
    icon.LeftButtonDown();
    icon.LeftButtonUp();
    EXPECT_EQ(clicks, 1);
    // The earlier press was used up by the click before it, so this release counts nothing.
    icon.LeftButtonUp();
    EXPECT_EQ(clicks, 1);
    icon.LeftButtonDown();
    icon.LeftButtonDown();
    // Two presses followed by one release still count as one click, which takes the count from 1
    // to 2.
    icon.LeftButtonUp();
    EXPECT_EQ(clicks, 2);
}

TEST(TrayIconTest, RightClickPopsTheMenuUpWhereTheMouseIs) {
    Log log;
    TRecordingTrayIcon icon(log);
    // With no popup menu set, a right click records nothing.
    icon.ContextMenu(QPoint(10, 10)); // no menu yet
    QMenu menu(QStringLiteral("tray"));
    icon.SetPopupMenu(&menu);
    // Negative coordinates reach ShellPopup unchanged.
    icon.ContextMenu(QPoint(-1200, 1050)); // a monitor left of the main one
    EXPECT_EQ(log, (Log{"popup tray -1200,1050"}));
}

TEST(TrayIconTest, RestartedShellGetsTheIconBackOnlyWhenVisible) {
    Log log;
    TRecordingTrayIcon icon(log);
    // While the icon is hidden, a restarted shell gets nothing back.
    icon.TaskbarCreated();
    EXPECT_TRUE(log.empty());
    icon.SetVisible(true);
    // The icon is added again although it was already added, because the restarted shell holds
    // none.
    icon.TaskbarCreated();
    icon.SessionEnding();
    // With no hint set, the tooltip is the application title, and SessionEnding takes the icon out
    // of the shell.
    EXPECT_EQ(log, (Log{"add " + std::string(kApplicationTitle), "add " + std::string(kApplicationTitle), "delete"}));
}

TEST(TrayIconTest, PopupNotificationsReachTheirHandlers) {
    Log log;
    TRecordingTrayIcon icon(log);
    icon.PopupOpened(); // no handler: nothing
    int opened = 0, closed = 0;
    icon.OnPopupOpen = [&](TCustomTrayIcon&) { opened++; };
    icon.OnPopupClose = [&](TCustomTrayIcon&) { closed++; };
    icon.PopupOpened();
    icon.PopupClosed();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);
}

TEST(QtTrayIconTest, WithoutATrayTheIconStillFollowsItsRules) {
    EXPECT_FALSE(TTrayIcon::IsAvailable()); // the offscreen platform has no notification area
    TTrayIcon icon;
    QMenu menu;
    icon.SetPopupMenu(&menu);
    icon.SetVisible(true);
    // Even without a tray, a 300-character hint is cut to 127, as with the recording icon.
    icon.SetHint(std::string(300, 'x'));
    EXPECT_EQ(icon.Tooltip(), std::string(127, 'x'));
    icon.SetVisible(false);
}

} // namespace
