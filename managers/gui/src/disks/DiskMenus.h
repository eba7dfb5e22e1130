#pragma once
// The menus and the tool bar of the main window, built from its actions: the main menu, the tree's popup
// menu, the tray menu with its "RAM Disk" sub-menu rebuilt from the disk list at every popup, and the tool
// bar's buttons.
#include "DiskActions.h"
#include "DiskFacts.h"

#include "core/UserVolumeList.h"

#include <QIcon>

#include <functional>
#include <vector>

class QMenu;
class QMenuBar;
class QToolBar;

// The main menu: File, Disk, Image, Tools, Help. Returns the empty "Language" sub-menu of Help, filled
// with one item per language by the language menu's builder.
QMenu* BuildMainMenu(QMenuBar& bar, const TDiskActions& actions);
// The titles of the sub-menus built here under `root` (a menu bar or a menu), in the current language; the
// actions' texts are TDiskActions::Retranslate's.
void RetranslateMenus(QWidget& root);
// The tree's popup menu: Browse, Delete, Mount, Unmount, Save to Image, Properties.
void BuildTreeMenu(QMenu& menu, const TDiskActions& actions);

// A command of the tray menu on the disk at an index of the list: acBrowse, acMount, acUnmount,
// acSaveToImage or acProperties.
using TTrayDiskCommand = std::function<void(TDiskActionId command, size_t index)>;

// The tray menu: RAM Disk Manager (the default item), "RAM Disk", "Disk Image", "Help" and Quit. The
// "RAM Disk" sub-menu (returned) is filled by RebuildTrayDisks.
QMenu* BuildTrayMenu(QMenu& menu, const TDiskActions& actions, const std::vector<QIcon>& images);

// The "RAM Disk" sub-menu for the list as it is now: one item per disk with its commands, each enabled by
// the disk's mounted state and `state.CanControl`; then Mount All and Unmount All, enabled for `state`.
// Browse opens the disk's root through `actions.OpenDocument`; the other commands go to `command`. A
// command acts on the disk at its index when it is chosen.
void RebuildTrayDisks(QMenu& ramDisk, const TUserVolumeList& list, IDiskFacts& facts, TDiskActions& actions,
                      const TDiskListState& state, const std::vector<QIcon>& images, TTrayDiskCommand command);
// The caption of a disk's tray item: "R: [1,024 MB FAT32] C:\image.img".
QString TrayDiskCaption(const TUserVolume& disk, IDiskFacts& facts);

// The tool bar: Add, Delete, Refresh, Mount, Unmount, Save to Image, User Manual, with separators; buttons
// (tbAdd, tbDelete, tbRefresh, tbMountDisk, tbUnmountDisk, tbSaveToImage, tbHelp) of 62 by 50 design pixels
// with 32-pixel images and the caption under the image.
void BuildToolBar(QToolBar& bar, const TDiskActions& actions);
