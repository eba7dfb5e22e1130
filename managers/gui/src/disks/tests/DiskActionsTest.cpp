// The window's actions: the enabled state of every action over the states of the disk list and of the
// window, their shortcuts and texts, and the plain actions that open documents.
#include "DiskActions.h"
#include "DiskListFixture.h"
#include "DiskListModel.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QSignalSpy>

#include <set>

namespace {

using Ids = std::set<TDiskActionId>;

// The actions each rule enables.
const Ids kEvenIfInitFails = {acShowApp, acExit, acAbout, acWebSite, acUserManual};
// Actions that are on whenever the window can control the engine, whatever the disk list holds.
const Ids kControl = {acAdd,         acRefresh,  acCreateImage,   acMountImage,  acUnmountImage,
                      acImportDisks, acSettings, acSetTempFolder, acLoadLanguage};
// Actions that need at least one disk in the list.
const Ids kNotEmpty = {acMountAll, acUnmountAll, acExportDisks};
// These need any selection. The two groups below also need every selected disk mounted, or every
// one unmounted, as the mixed-selection case shows.
const Ids kSelected = {acDelete, acProperties};
const Ids kSelectedMounted = {acUnmount, acSaveToImage, acBrowse};
const Ids kSelectedUnmounted = {acMount};
// In these cases it is on for every non-administrator and off in both administrator cases.
const Ids kApplications = {acApplications};

// Merges the groups into one set; a group given twice adds nothing.
Ids Union(std::initializer_list<const Ids*> groups) {
    Ids all;
    for (const Ids* group : groups) all.insert(group->begin(), group->end());
    return all;
}

// The disk kinds a case can list, turned into fixture disks by MakeDisk.
enum class Disk { LogonMounted, LogonUnmounted, StartupMounted, StartupUnmounted, OtherUsers };

std::unique_ptr<TUserVolume> MakeDisk(Disk kind, char letter) {
    switch (kind) {
    case Disk::LogonMounted: return LogonDisk(letter, 64, true);
    case Disk::LogonUnmounted: return LogonDisk(letter, 64, false);
    case Disk::StartupMounted: return BootDisk(letter, 64, true);
    case Disk::StartupUnmounted: return BootDisk(letter, 64, false);
    case Disk::OtherUsers: {
        // Another user's disk on the letter: found mounted, and the other user's.
        auto disk = LogonDisk(letter, 64, true);
        disk->MountedByOtherUser = true;
        return disk;
    }
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

// One window state: the CanControl inputs, the disks in list order, the selected rows, and the
// exact set of actions expected to be on.
struct StateCase {
    const char* name;
    bool initialised, elevated, userAccess;
    std::vector<Disk> disks;
    std::vector<int> selected; // rows
    Ids enabled;
};

const std::vector<StateCase>& StateCases() {
    // The cases show the rules together. Without CanControl only the always-on actions and, for a
    // non-administrator, Applications remain. A selection adds Delete and Properties, and Mount or
    // Unmount needs every selected disk to agree.
    static const std::vector<StateCase> cases = {
        {"no disk", true, false, true, {}, {}, Union({&kEvenIfInitFails, &kControl, &kApplications})},
        {"disks, none selected",
         true,
         false,
         true,
         {Disk::LogonMounted, Disk::StartupUnmounted},
         {},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty})},
        {"logon disk mounted",
         true,
         false,
         true,
         {Disk::LogonMounted},
         {0},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected, &kSelectedMounted})},
        {"logon disk unmounted",
         true,
         false,
         true,
         {Disk::LogonUnmounted},
         {0},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected, &kSelectedUnmounted})},
        {"startup disk mounted",
         true,
         false,
         true,
         {Disk::LogonUnmounted, Disk::StartupMounted},
         {1},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected, &kSelectedMounted})},
        {"startup disk unmounted",
         true,
         false,
         true,
         {Disk::StartupUnmounted},
         {0},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected, &kSelectedUnmounted})},
        // The owner check comes when the operation runs; the list shows the disk as mounted.
        {"another user's disk",
         true,
         false,
         true,
         {Disk::OtherUsers},
         {0},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected, &kSelectedMounted})},
        {"one mounted and one unmounted selected: neither mount nor unmount nor save",
         true,
         false,
         true,
         {Disk::LogonMounted, Disk::StartupUnmounted},
         {0, 1},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected})},
        {"two mounted selected",
         true,
         false,
         true,
         {Disk::LogonMounted, Disk::StartupMounted},
         {0, 1},
         Union({&kEvenIfInitFails, &kControl, &kApplications, &kNotEmpty, &kSelected, &kSelectedMounted})},
        {"uninitialised window",
         false,
         false,
         true,
         {Disk::LogonMounted},
         {0},
         Union({&kEvenIfInitFails, &kApplications})},
        {"uninitialised window of an administrator", false, true, true, {Disk::LogonMounted}, {0}, kEvenIfInitFails},
        {"standard user without user access",
         true,
         false,
         false,
         {Disk::LogonMounted, Disk::StartupUnmounted},
         {1},
         Union({&kEvenIfInitFails, &kApplications})},
        {"administrator without user access",
         true,
         true,
         false,
         {Disk::LogonMounted},
         {0},
         Union({&kEvenIfInitFails, &kControl, &kNotEmpty, &kSelected, &kSelectedMounted})},
    };
    return cases;
}

// Joins names in set order with a trailing space, so a mismatch prints readable lists on both
// sides.
std::string Names(const Ids& ids) {
    std::string text;
    for (TDiskActionId id : ids) text += std::string(DiskActionSpec(id).Name) + " ";
    return text;
}

TEST(DiskActions, EnabledStateOfEveryActionOverTheWindowsStates) {
    FakeDiskFacts facts;
    TDiskActions actions(TestImages());
    // One actions object serves every case, so each Update must also turn off what the case before
    // turned on.
    for (const StateCase& c : StateCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<TUserVolume>> disks;
        TDiskListModel model(facts, TestImages());
        for (Disk kind : c.disks) {
            // Letters follow list position: the count taken before the push gives R for the first
            // disk and S for the second.
            disks.push_back(MakeDisk(kind, char('R' + disks.size())));
            model.VolumeListChanged(*disks.back(), lnAdded);
        }
        QItemSelectionModel selection(&model);
        for (int row : c.selected)
            selection.select(model.index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

        // CanControl's three inputs come from the case, and elevation is also passed on its own.
        const TDiskListState state =
            model.State(selection, CanControl(c.initialised, c.elevated, c.userAccess), c.elevated);
        actions.Update(state);
        Ids byRule, byAction;
        for (const TDiskActionSpec& entry : DiskActionSpecs()) {
            if (ActionEnabled(entry.Id, state)) byRule.insert(entry.Id);
            if (actions.Action(entry.Id)->isEnabled()) byAction.insert(entry.Id);
        }
        // The pure rule and the QAction state are checked against the same set, so they cannot
        // drift apart unnoticed.
        EXPECT_EQ(Names(byRule), Names(c.enabled));
        EXPECT_EQ(Names(byAction), Names(c.enabled));
    }
}

TEST(DiskActions, TableNamesShortcutsImagesAndTexts) {
    // The table must hold one entry per id, with entry i carrying id i.
    ASSERT_EQ(DiskActionSpecs().size(), size_t(kDiskActionCount));
    for (size_t i = 0; i < DiskActionSpecs().size(); ++i) EXPECT_EQ(DiskActionSpecs()[i].Id, TDiskActionId(i));

    const std::vector<QIcon> images = TestImages();
    TDiskActions actions(images);
    EXPECT_EQ(actions.Find("acDelete")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Delete));
    EXPECT_EQ(actions.Find("acUserManual")->shortcut(), QKeySequence(Qt::Key_F1));
    // The encoded key values are checked against their text forms; 0 gives an empty sequence.
    EXPECT_EQ(ShortCutKeys(0x402E), QKeySequence(QStringLiteral("Ctrl+Del")));
    EXPECT_EQ(ShortCutKeys(0x2000 | 'S'), QKeySequence(QStringLiteral("Shift+S")));
    EXPECT_TRUE(ShortCutKeys(0).isEmpty());
    EXPECT_EQ(actions.Find("acNothing"), nullptr);
    int withShortcut = 0;
    for (QAction* action : actions.All()) withShortcut += action->shortcut().isEmpty() ? 0 : 1;
    // Only Delete and the user manual carry shortcuts, so a new shortcut changes this count.
    EXPECT_EQ(withShortcut, 2);

    const struct {
        const char* name;
        int image;
    } kImages[] = {{"acAdd", 0},     {"acDelete", 1},     {"acMount", 2},       {"acUnmount", 3},
                   {"acRefresh", 4}, {"acUserManual", 5}, {"acSaveToImage", 6}, {"acShowApp", 8}};
    // Icons are compared by cache key against the images passed to the constructor.
    for (const auto& c : kImages) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(actions.Find(c.name)->icon().cacheKey(), images[size_t(c.image)].cacheKey());
    }
    EXPECT_TRUE(actions.Find("acBrowse")->icon().isNull());

    EXPECT_EQ(actions.Action(acAdd)->text(), QStringLiteral("Add..."));
    EXPECT_EQ(actions.Action(acAdd)->statusTip(), QStringLiteral("Add a New Disk"));
    EXPECT_EQ(actions.Action(acSetTempFolder)->text(), QStringLiteral("Set Windows TEMP folder..."));
    {
        ScopedLanguage german(u"German");
        actions.Retranslate();
        const QString add = QString::fromStdU16String(lang::Lang().Translate(u"Add"));
        // An untranslated word would let the next check pass even if Retranslate did nothing.
        ASSERT_NE(add, QStringLiteral("Add"));
        EXPECT_EQ(actions.Action(acAdd)->text(), add + QStringLiteral("..."));
        EXPECT_EQ(actions.Action(acDelete)->statusTip(),
                  QString::fromStdU16String(lang::Lang().Translate(u"Delete Disk")));
    }
    // After the scope ends, Retranslate must bring the English text back.
    actions.Retranslate();
    EXPECT_EQ(actions.Action(acAdd)->text(), QStringLiteral("Add..."));
}

TEST(DiskActions, PlainActionsOpenDocumentsOthersGoToTheWindow) {
    auto mounted = LogonDisk('R', 8, true);
    auto other = BootDisk('T', 8, true);
    TDiskActions actions(TestImages());
    std::vector<std::string> opened;
    actions.OpenDocument = [&](const std::string& path) { opened.push_back(path); };
    // The manual's path is this file name with its extension changed to .chm.
    actions.ProgramFile = [] { return std::string("C:\\Program Files\\Quillbarrow\\memgui.exe"); };
    actions.Selection = [&] { return std::vector<TUserVolume*>{mounted.get(), other.get()}; };
    QSignalSpy triggered(&actions, &TDiskActions::Triggered);

    TDiskListState state;
    // A default state is uninitialised, so Browse and Add are off while the manual and the web
    // site still open.
    actions.Update(state); // uninitialised: Browse is off, help stays on
    actions.Action(acBrowse)->trigger();
    actions.Action(acUserManual)->trigger();
    actions.Action(acWebSite)->trigger();
    actions.Action(acAdd)->trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{"C:\\Program Files\\Quillbarrow\\memgui.chm", kWebSiteAddress}));
    EXPECT_EQ(triggered.count(), 0) << "a disabled action does nothing";

    state.CanControl = true;
    // Two disks, both selected and both mounted: Browse opens each root in selection order.
    state.DiskCount = state.SelectedCount = state.SelectedMountedCount = 2;
    actions.Update(state);
    opened.clear();
    actions.Action(acBrowse)->trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{"R:\\", "T:\\"}));
    for (TDiskActionId id : {acAdd, acMount, acExit, acAbout, acShowApp}) actions.Action(id)->trigger();
    // Exit, About and ShowApp are not plain actions; together with Add they reach the window
    // through Triggered, in trigger order.
    ASSERT_EQ(triggered.count(), 4) << "Mount is off with every selected disk mounted";
    EXPECT_EQ(triggered.at(0).at(0).value<TDiskActionId>(), acAdd);
    EXPECT_EQ(triggered.at(3).at(0).value<TDiskActionId>(), acShowApp);

    // A dot in a folder name is not taken as an extension, and an empty path gets the extension
    // alone.
    EXPECT_EQ(ChangeFileExt("C:\\a.b\\memgui", ".chm"), "C:\\a.b\\memgui.chm");
    EXPECT_EQ(ChangeFileExt("C:\\a\\memgui.exe", ".chm"), "C:\\a\\memgui.chm");
    EXPECT_EQ(ChangeFileExt("", ".chm"), ".chm");
}

} // namespace
