// The menus: the main menu, the tree's menu and the tray menu with its disk items rebuilt for the list's
// state at each popup, and the tool bar.
#include "DiskListFixture.h"
#include "DiskListModel.h"
#include "DiskMenus.h"

#include "core/UserVolumeList.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

namespace {

// A menu as text: one entry per item, "-" for a separator, "caption>" for a sub-menu, "(off)" when
// disabled.
std::string Outline(const QMenu& menu) {
    std::string text;
    for (QAction* action : menu.actions()) {
        // Entries after the first are joined with " | ".
        if (!text.empty()) text += " | ";
        if (action->isSeparator()) {
            text += "-";
            continue;
        }
        text += action->text().toStdString();
        // The sub-menu marker comes before "(off)", so a disabled sub-menu reads "caption>(off)".
        if (action->menu()) text += ">";
        if (!action->isEnabled()) text += "(off)";
    }
    return text;
}

TEST(DiskMenus, MainTreeAndToolBar) {
    TDiskActions actions(TestImages());
    TDiskListState state;
    state.CanControl = true;
    state.DiskCount = 1;
    state.SelectedCount = 1;
    state.SelectedMountedCount = 1;
    // One selected disk that is mounted: Mount is off, and Unmount and Browse are on.
    actions.Update(state);

    QMenuBar bar;
    // BuildMainMenu returns the Help menu's Language sub-menu. It is left empty here for its
    // caller to fill.
    QMenu* language = BuildMainMenu(bar, actions);
    ASSERT_NE(language, nullptr);
    std::vector<std::string> menus;
    for (QAction* action : bar.actions())
        menus.push_back(action->text().toStdString() + ": " + Outline(*action->menu()));
    EXPECT_EQ(menus, (std::vector<std::string>{
                         "File: Export Disks | Import Disks | - | Quit",
                         "Disk: Add... | Delete | Refresh | - | Mount(off) | Unmount | - | Mount All | Unmount All | - "
                         "| Properties",
                         "Image: Create Image... | Mount Image... | Unmount Image...",
                         "Tools: Applications... | Settings... | Set Windows TEMP folder...",
                         "Help: About | Web-site | User Manual | - | Language> | Load Language...",
                     }));
    EXPECT_TRUE(language->actions().isEmpty());
    {
        ScopedLanguage german(u"German");
        // RetranslateMenus reads each caption again in the current language. The call after the
        // scope ends brings English back.
        RetranslateMenus(bar);
        EXPECT_EQ(bar.actions()[1]->text(), QString::fromStdU16String(lang::Lang().Translate(u"Disk")));
        EXPECT_EQ(language->title(), QString::fromStdU16String(lang::Lang().Translate(u"Language")));
    }
    RetranslateMenus(bar);
    EXPECT_EQ(bar.actions()[1]->text(), QStringLiteral("Disk"));

    QMenu tree;
    BuildTreeMenu(tree, actions);
    EXPECT_EQ(Outline(tree), "Browse | Delete | - | Mount(off) | Unmount | Save to Image | - | Properties");
    state.SelectedMountedCount = 0;
    actions.Update(state);
    // With nothing mounted, Browse, Unmount and Save to Image go off and Mount comes on. The same
    // tree menu reflects the change without being rebuilt.
    EXPECT_EQ(Outline(tree), "Browse(off) | Delete | - | Mount | Unmount(off) | Save to Image(off) | - | Properties");

    QToolBar toolBar;
    BuildToolBar(toolBar, actions);
    std::string buttons;
    for (QAction* action : toolBar.actions())
        buttons += action->isSeparator() ? "- " : action->text().toStdString() + " ";
    EXPECT_EQ(buttons, "Add... Delete Refresh - Mount Unmount Save to Image - User Manual ");
    EXPECT_EQ(toolBar.iconSize(), QSize(32, 32));
    // The help button is found by its object name. Its size is the 62 × 50 design size scaled for
    // the tool bar.
    auto* help = toolBar.findChild<QToolButton*>(QStringLiteral("tbHelp"));
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->defaultAction(), actions.Action(acUserManual));
    EXPECT_EQ(help->size(), QSize(ScaleFromDesign(toolBar, 62), ScaleFromDesign(toolBar, 50)));
    EXPECT_EQ(toolBar.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
}

struct TrayCase {
    const char* name;
    bool canControl;
    std::vector<bool> mounted;        // one logon disk per entry
    std::vector<std::string> outline; // the "RAM Disk" sub-menu, then each disk's sub-menu
};

// Disk items read "letter [size MB file system] image". A disk without an image file leaves the
// part after "]" empty. Mount All and Unmount All follow a separator only when there are disks.
const TrayCase kTrayCases[] = {
    {"no disk", true, {}, {"Mount All(off) | Unmount All(off)"}},
    {"a mounted and an unmounted disk",
     true,
     {true, false},
     {"R: [1,024 MB FAT32] C:\\r.img> | S: [16 MB FAT32] > | - | Mount All | Unmount All",
      "Browse | - | Mount(off) | Unmount | Save to Image | - | Properties",
      "Browse(off) | - | Mount | Unmount(off) | Save to Image(off) | - | Properties"}},
    {"a window that cannot control",
     false,
     {true},
     {"R: [1,024 MB FAT32] C:\\r.img> | - | Mount All(off) | Unmount All(off)",
      "Browse(off) | - | Mount(off) | Unmount(off) | Save to Image(off) | - | Properties(off)"}},
};

TEST(DiskMenus, TrayMenuIsRebuiltFromTheListAtEachPopup) {
    const std::vector<QIcon> images = TestImages();
    TDiskActions actions(images);
    QMenu tray;
    // BuildTrayMenu returns the "RAM Disk" sub-menu, the one that RebuildTrayDisks fills with one
    // item per disk.
    QMenu* ramDisk = BuildTrayMenu(tray, actions, images);
    ASSERT_NE(ramDisk, nullptr);
    EXPECT_EQ(Outline(tray), "RAM Disk Manager | - | RAM Disk> | Disk Image> | - | Help> | Quit");
    // The tray's default action is the one that shows the window.
    EXPECT_EQ(tray.defaultAction(), actions.Action(acShowApp));
    // Before the first update (an uninitialised window) only the help stays on.
    EXPECT_EQ(Outline(*tray.actions()[3]->menu()),
              "Create Image...(off) | Mount Image...(off) | Unmount Image...(off)");
    // The help sub-menu's items stay enabled before any state has been given.
    EXPECT_EQ(Outline(*tray.actions()[5]->menu()), "About | User Manual | Web-site");

    for (const TrayCase& c : kTrayCases) {
        SCOPED_TRACE(c.name);
        FakeDiskFacts facts;
        TUserVolumeList list;
        for (size_t i = 0; i < c.mounted.size(); ++i) {
            // The disks take letters R, S, … in turn. Only the first gets 1024 MB and an image
            // file whose size and file system are seeded in the facts.
            auto disk = LogonDisk(char('R' + i), i == 0 ? 1024 : 16, c.mounted[i]);
            if (i == 0) {
                disk->ImageFile = "C:\\r.img";
                facts.FileSizes[disk->ImageFile] = 1024 * kMiB;
                facts.FileSystems['R'] = "FAT32";
            }
            list.Add(std::move(disk));
        }
        TDiskListState state;
        state.CanControl = c.canControl;
        // Only the disk count is set; the selection counts stay at their defaults.
        state.DiskCount = list.Count();
        std::vector<std::pair<TDiskActionId, size_t>> commands;
        // Twice, as two popups: the second replaces the first's items.
        for (int popup = 0; popup < 2; ++popup) {
            // The callback records each command as its action id and the index of the disk in the
            // list.
            RebuildTrayDisks(*ramDisk, list, facts, actions, state, images,
                             [&](TDiskActionId id, size_t index) { commands.emplace_back(id, index); });
        }
        std::vector<std::string> outline{Outline(*ramDisk)};
        for (QAction* item : ramDisk->actions()) {
            if (item->menu()) outline.push_back(Outline(*item->menu()));
        }
        EXPECT_EQ(outline, c.outline);
        // RebuildTrayDisks also gives the state to the actions, so actions.State() reflects the
        // popup's CanControl.
        EXPECT_EQ(actions.State().CanControl, c.canControl) << "Mount All and Unmount All are updated first";

        // The item checks below need a second disk to have an index other than 0.
        if (c.mounted.size() < 2) continue;
        // Each disk item shows the disk's state and carries its index; a command acts on that index.
        const QList<QAction*> items = ramDisk->actions();
        // The mounted disk's item carries images[2] and the unmounted one's carries images[3].
        EXPECT_EQ(items[0]->icon().cacheKey(), images[2].cacheKey());
        EXPECT_EQ(items[1]->icon().cacheKey(), images[3].cacheKey());
        QMenu& second = *items[1]->menu();
        for (QAction* sub : second.actions()) {
            if (!sub->isSeparator()) {
                EXPECT_EQ(sub->data().toULongLong(), 1u);
            }
        }
        std::vector<std::string> opened;
        actions.OpenDocument = [&](const std::string& path) { opened.push_back(path); };
        // Sub-menu actions are found by object name. Mount and Properties reach the callback with
        // index 1.
        second.findChild<QAction*>(QStringLiteral("acMount"))->trigger();
        second.findChild<QAction*>(QStringLiteral("acProperties"))->trigger();
        items[0]->menu()->findChild<QAction*>(QStringLiteral("acBrowse"))->trigger();
        // Browse is missing from the commands because it opens the disk's root through
        // OpenDocument instead, as the next check shows.
        EXPECT_EQ(commands, (std::vector<std::pair<TDiskActionId, size_t>>{{acMount, 1}, {acProperties, 1}}));
        EXPECT_EQ(opened, std::vector<std::string>{"R:\\"});

        // The state at the moment of the popup: unmounted since, the next popup shows it.
        list.GetItem(0).Mounted = false;
        // An empty callback is passed here, since this popup is only inspected, not triggered.
        RebuildTrayDisks(*ramDisk, list, facts, actions, state, images, {});
        EXPECT_EQ(Outline(*ramDisk->actions()[0]->menu()),
                  "Browse(off) | - | Mount | Unmount(off) | Save to Image(off) | - | Properties");
        EXPECT_EQ(ramDisk->actions()[0]->text().toStdString(), "R: [1,024 MB ] C:\\r.img")
            << "an unmounted image disk reports no file system";
    }
}

} // namespace
