/*
 * Builds the main window's menu bar, the tree's popup menu, the tray menu and the tool bar by
 * adding actions from TDiskActions in fixed orders, with kSeparator entries turned into
 * separators. Sub-menus made through SubMenu keep their English title as a property;
 * RetranslateMenus later searches a widget's descendants for that property and translates each
 * title again. The tray's "RAM Disk" sub-menu, returned empty by BuildTrayMenu, is filled by
 * RebuildTrayDisks, which clears it and adds one sub-menu per disk. Each of that sub-menu's
 * commands captures the list and an index and looks the disk up again when chosen.
 */
#include "DiskMenus.h"

#include "DiskListModel.h"
#include "Translation.h"

#include "core/Lang.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include <initializer_list>

namespace {

// kSeparator stands for a separator in a list of actions.
constexpr int kSeparator = -1;

// Ids are plain ints so that kSeparator can sit among action ids. Each separator is a new QAction
// parented to `target`, so it is deleted with that widget.
void AddActions(QWidget& target, const TDiskActions& actions, std::initializer_list<int> ids) {
    for (int id : ids) {
        if (id == kSeparator) {
            auto* separator = new QAction(&target);
            separator->setSeparator(true);
            target.addAction(separator);
        } else {
            target.addAction(actions.Action(TDiskActionId(id)));
        }
    }
}

// The English title stays with the menu, so that a change of language can translate it again.
constexpr const char* kSourceTitle = "sourceTitle";

// The menu is owned by `parent`, so it is reachable through the parent's findChildren. The title
// is translated now, and the untranslated title is stored so that RetranslateMenus can translate
// it again.
QMenu* SubMenu(QWidget& parent, const char* name, const char* title) {
    auto* menu = new QMenu(Tr(title), &parent);
    menu->setObjectName(QString::fromLatin1(name));
    menu->setProperty(kSourceTitle, QString::fromLatin1(title));
    return menu;
}

} // namespace

// The sub-menus are created first and added to the bar only at the end, in the order File, Disk,
// Image, Tools, Help.
QMenu* BuildMainMenu(QMenuBar& bar, const TDiskActions& actions) {
    QMenu* file = SubMenu(bar, "miFile", "File");
    AddActions(*file, actions, {acExportDisks, acImportDisks, kSeparator, acExit});
    QMenu* disk = SubMenu(bar, "miDisk", "Disk");
    AddActions(*disk, actions,
               {acAdd, acDelete, acRefresh, kSeparator, acMount, acUnmount, kSeparator, acMountAll, acUnmountAll,
                kSeparator, acProperties});
    QMenu* image = SubMenu(bar, "miImage", "Image");
    AddActions(*image, actions, {acCreateImage, acMountImage, acUnmountImage});
    QMenu* tools = SubMenu(bar, "miTools", "Tools");
    AddActions(*tools, actions, {acApplications, acSettings, acSetTempFolder});
    QMenu* help = SubMenu(bar, "miHelp", "Help");
    AddActions(*help, actions, {acAbout, acWebSite, acUserManual, kSeparator});
    // Language is parented to Help and not to the bar; it is still a descendant of the bar, so
    // RetranslateMenus reaches it. It sits between Help's last separator and Load Language.
    QMenu* language = SubMenu(*help, "miLanguage", "Language");
    help->addMenu(language);
    AddActions(*help, actions, {acLoadLanguage});
    for (QMenu* menu : {file, disk, image, tools, help}) bar.addMenu(menu);
    return language;
}

void RetranslateMenus(QWidget& root) {
    // findChildren searches recursively. The tray's per-disk item menus are plain QMenus without
    // the property, so their captions are skipped. Each of those captions is disk data, not a
    // translatable title.
    for (QMenu* menu : root.findChildren<QMenu*>()) {
        const QVariant title = menu->property(kSourceTitle);
        if (title.isValid()) menu->setTitle(Tr(title.toString().toUtf8().constData()));
    }
}

void BuildTreeMenu(QMenu& menu, const TDiskActions& actions) {
    AddActions(menu, actions,
               {acBrowse, acDelete, kSeparator, acMount, acUnmount, acSaveToImage, kSeparator, acProperties});
}

// The show action is the menu's default item. The returned "RAM Disk" menu starts empty.
QMenu* BuildTrayMenu(QMenu& menu, const TDiskActions& actions, const std::vector<QIcon>& images) {
    QAction* show = actions.Action(acShowApp);
    menu.addAction(show);
    menu.setDefaultAction(show);
    menu.addSeparator();
    QMenu* ramDisk = SubMenu(menu, "pmiRamDisk", "RAM Disk");
    menu.addMenu(ramDisk);
    QMenu* diskImage = SubMenu(menu, "pmiDiskImage", "Disk Image");
    AddActions(*diskImage, actions, {acCreateImage, acMountImage, acUnmountImage});
    menu.addMenu(diskImage);
    menu.addSeparator();
    QMenu* help = SubMenu(menu, "pmiHelp", "Help");
    // The Help icon is set only when the list holds at least six images; otherwise Help has no
    // icon.
    if (images.size() > 5) help->setIcon(images[5]);
    AddActions(*help, actions, {acAbout, acUserManual, acWebSite});
    menu.addMenu(help);
    menu.addAction(actions.Action(acExit));
    return ramDisk;
}

QString TrayDiskCaption(const TUserVolume& disk, IDiskFacts& facts) {
    // Built from its pieces: a translated unit is text, never a format.
    return QString::fromStdString(disk.GetLetterString()) + QStringLiteral(": [") +
           FormatMB(VolumeSizeMB(disk, facts), facts.Separators()) + QLatin1Char(' ') + Tr("MB") + QLatin1Char(' ') +
           QString::fromStdString(VolumeFileSystemText(disk, facts)) + QStringLiteral("] ") +
           QString::fromStdString(disk.ImageFile);
}

void RebuildTrayDisks(QMenu& ramDisk, const TUserVolumeList& list, IDiskFacts& facts, TDiskActions& actions,
                      const TDiskListState& state, const std::vector<QIcon>& images, TTrayDiskCommand command) {
    // The old items go with their sub-menus; deleteLater, as an item may be the one being chosen.
    for (QAction* old : ramDisk.actions()) {
        ramDisk.removeAction(old);
        if (old->menu()) old->menu()->deleteLater();
        if (old->parent() == &ramDisk) old->deleteLater();
    }
    // The connected lambdas hold these pointers, so the list and the actions must outlive the
    // items they build.
    const TUserVolumeList* disks = &list;
    TDiskActions* owner = &actions;
    for (size_t i = 0; i < list.Count(); ++i) {
        const TUserVolume& disk = list.GetItem(i);
        const bool mounted = disk.Mounted;
        // A '&' of a file name is text, not a mnemonic.
        auto* item = new QMenu(TrayDiskCaption(disk, facts).replace(QLatin1Char('&'), QStringLiteral("&&")), &ramDisk);
        const size_t image = mounted ? kImageMounted : kImageUnmounted;
        if (image < images.size()) item->setIcon(images[image]);
        item->menuAction()->setData(qulonglong(i));
        struct Entry {
            TDiskActionId Id;
            bool Enabled;
        };
        // A mounted disk offers Browse, Unmount and Save to Image. An unmounted disk offers only
        // Mount. Properties is always on. Each command also needs state.CanControl.
        const Entry entries[] = {{acBrowse, mounted},
                                 {acMount, !mounted},
                                 {acUnmount, mounted},
                                 {acSaveToImage, mounted},
                                 {acProperties, true}};
        for (const Entry& entry : entries) {
            // Separators go before Mount and Properties, giving Browse | Mount, Unmount, Save |
            // Properties.
            if (entry.Id == acMount || entry.Id == acProperties) item->addSeparator();
            // Each command is a new action per disk that copies only the shared action's text, so
            // its own enabled state and data do not touch the shared action.
            QAction* sub = item->addAction(actions.Action(entry.Id)->text());
            sub->setObjectName(QString::fromLatin1(DiskActionSpec(entry.Id).Name));
            sub->setData(qulonglong(i));
            sub->setEnabled(entry.Enabled && state.CanControl);
            const TDiskActionId id = entry.Id;
            // The connection uses ramDisk as its context, so it ends when ramDisk is destroyed.
            // The index is checked against the list's count when the command is chosen, so a list
            // that has shrunk is not read past its end. An empty `command` makes every command
            // except Browse do nothing.
            QObject::connect(sub, &QAction::triggered, &ramDisk, [disks, owner, command, id, i] {
                if (i >= disks->Count()) return;
                if (id == acBrowse)
                    owner->BrowseVolumes({&disks->GetItem(i)});
                else if (command)
                    command(id, i);
            });
        }
        ramDisk.addMenu(item);
    }
    // The separator is added only when there is at least one disk, so an empty list shows just
    // Mount All and Unmount All.
    if (list.Count() > 0) ramDisk.addSeparator();
    // Update runs before Mount All and Unmount All are added, so they appear with enabled states
    // that match `state`.
    actions.Update(state);
    ramDisk.addAction(actions.Action(acMountAll));
    ramDisk.addAction(actions.Action(acUnmountAll));
}

void BuildToolBar(QToolBar& bar, const TDiskActions& actions) {
    bar.setIconSize(QSize(32, 32));
    bar.setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar.setMovable(false);
    // A button is 62 by 50 design pixels, scaled for this bar.
    const QSize button(ScaleFromDesign(bar, 62), ScaleFromDesign(bar, 50));
    struct Button {
        const char* Name; // null: a separator
        TDiskActionId Action;
    };
    // An entry with a null name is a separator; its acAdd is never read.
    const Button buttons[] = {
        {"tbAdd", acAdd},         {"tbDelete", acDelete},       {"tbRefresh", acRefresh},         {nullptr, acAdd},
        {"tbMountDisk", acMount}, {"tbUnmountDisk", acUnmount}, {"tbSaveToImage", acSaveToImage}, {nullptr, acAdd},
        {"tbHelp", acUserManual}};
    for (const Button& entry : buttons) {
        if (!entry.Name) {
            bar.addSeparator();
            continue;
        }
        QAction* action = actions.Action(entry.Action);
        bar.addAction(action);
        // When the bar has no widget for the action, the action is still added, but no name or
        // fixed size is set.
        if (QWidget* widget = bar.widgetForAction(action)) {
            widget->setObjectName(QString::fromLatin1(entry.Name));
            widget->setFixedSize(button);
        }
    }
}
