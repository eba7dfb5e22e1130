/*
 * Builds one QAction per row of a fixed table and keeps it in step with the window. The
 * constructor walks the table, gives each action its name, icon and shortcut, and routes its
 * trigger through Execute. Update reruns each row's enable rule against a TDiskListState snapshot
 * and switches every action on or off from that result. Execute opens a document itself for
 * Browse, Web-site and User Manual, and emits Triggered for every other action.
 */
#include "DiskActions.h"

#include "ProgramFile.h"
#include "ShellDocuments.h"
#include "Translation.h"

#include "core/Lang.h"

#include <QAction>

#include <cstring>

namespace {

using R = TEnableRule;

// Modifier bits of a form shortcut value; the virtual key sits in the low byte, so 0x402E is Ctrl
// plus 0x2E.
constexpr uint16_t kCtrl = 0x4000, kShift = 0x2000, kAlt = 0x8000;
constexpr uint16_t kVkDelete = 0x2E, kVkF1 = 0x70;

// Row position must equal the row's Id, because DiskActionSpec reads kSpecs.at(id) and the
// constructor stores each action at FActions[entry.Id]; inserting a row out of enum order would
// pair captions, rules and shortcuts with the wrong action.
const std::array<TDiskActionSpec, kDiskActionCount> kSpecs = {{
    {acAdd, "acAdd", "Disk", "Add...", "Add a New Disk", 0, 0, R::ActionEnabledAlways},
    {acDelete, "acDelete", "Disk", "Delete", "Delete Disk", 1, kCtrl | kVkDelete, R::ActionEnabledIfSelected},
    {acRefresh, "acRefresh", "Disk", "Refresh", "Refresh Disk Display", 4, 0, R::ActionEnabledAlways},
    {acMount, "acMount", "Disk", "Mount", "Mount Selected Disk", 2, 0, R::ActionEnabledIfSelectedAndUnmounted},
    {acUnmount, "acUnmount", "Disk", "Unmount", "Unmount Selected Disk", 3, 0, R::ActionEnabledIfSelectedAndMounted},
    {acSaveToImage, "acSaveToImage", "Disk", "Save to Image", "Save Disk Contents to Image", 6, 0,
     R::acSaveToImageUpdate},
    {acBrowse, "acBrowse", "Disk", "Browse", "", -1, 0, R::ActionEnabledIfSelectedAndMounted},
    {acProperties, "acProperties", "Disk", "Properties", "Disk Properties", -1, 0, R::ActionEnabledIfSelected},
    {acMountAll, "acMountAll", "Disk", "Mount All", "Mount All Disks", -1, 0, R::ActionEnabledIfNotEmpty},
    {acUnmountAll, "acUnmountAll", "Disk", "Unmount All", "Unmount All Disks", -1, 0, R::ActionEnabledIfNotEmpty},
    {acCreateImage, "acCreateImage", "Image", "Create Image...", "Create Image File", -1, 0, R::ActionEnabledAlways},
    {acMountImage, "acMountImage", "Image", "Mount Image...", "Mount Image File", -1, 0, R::ActionEnabledAlways},
    {acUnmountImage, "acUnmountImage", "Image", "Unmount Image...", "Unmount Image File", -1, 0,
     R::ActionEnabledAlways},
    {acExportDisks, "acExportDisks", "File", "Export Disks", "Export disks to a file", -1, 0,
     R::ActionEnabledIfNotEmpty},
    {acImportDisks, "acImportDisks", "File", "Import Disks", "Import disks from a file", -1, 0, R::ActionEnabledAlways},
    {acApplications, "acApplications", "Tools", "Applications...", "", -1, 0, R::acApplicationsUpdate},
    {acSettings, "acSettings", "Tools", "Settings...", "", -1, 0, R::ActionEnabledAlways},
    {acSetTempFolder, "acSetTempFolder", "Tools", "Set Windows TEMP folder...", "", -1, 0, R::ActionEnabledAlways},
    {acShowApp, "acShowApp", "Application", "RAM Disk Manager", "", 8, 0, R::ActionEnabledEvenIfInitFails},
    {acExit, "acExit", "Application", "Quit", "", -1, 0, R::ActionEnabledEvenIfInitFails},
    {acAbout, "acAbout", "Help", "About", "", -1, 0, R::ActionEnabledEvenIfInitFails},
    {acWebSite, "acWebSite", "Help", "Web-site", "", -1, 0, R::ActionEnabledEvenIfInitFails},
    {acUserManual, "acUserManual", "Help", "User Manual", "Show User Manual", 5, kVkF1,
     R::ActionEnabledEvenIfInitFails},
    {acLoadLanguage, "acLoadLanguage", "Help", "Load Language...", "", -1, 0, R::ActionEnabledAlways},
}};

// Maps a virtual key to a Qt key: letters, digits and 24 function keys by offset, then a short
// lookup table, and 0 for anything else, which ShortCutKeys turns into an empty sequence.
int VirtualKeyToQt(uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + (vk - 'A');
    if (vk >= '0' && vk <= '9') return Qt::Key_0 + (vk - '0');
    // F-keys are consecutive codes, so 0x70 maps to Key_F1 and 0x71 to Key_F2, up to 0x70 + 23 for
    // F24.
    if (vk >= kVkF1 && vk <= kVkF1 + 23) return Qt::Key_F1 + (vk - kVkF1);
    struct Pair {
        uint16_t Vk;
        int Key;
    };
    static const Pair kKeys[] = {{0x2E, Qt::Key_Delete}, {0x2D, Qt::Key_Insert}, {0x0D, Qt::Key_Return},
                                 {0x1B, Qt::Key_Escape}, {0x20, Qt::Key_Space},  {0x08, Qt::Key_Backspace},
                                 {0x09, Qt::Key_Tab},    {0x24, Qt::Key_Home},   {0x23, Qt::Key_End}};
    for (const Pair& pair : kKeys) {
        if (pair.Vk == vk) return pair.Key;
    }
    return 0;
}

} // namespace

const std::array<TDiskActionSpec, kDiskActionCount>& DiskActionSpecs() { return kSpecs; }

// at() throws std::out_of_range for kDiskActionCount or any larger id instead of reading past the
// table.
const TDiskActionSpec& DiskActionSpec(TDiskActionId id) { return kSpecs.at(id); }

bool RuleEnabled(TEnableRule rule, const TDiskListState& state) {
    // Every selection-based rule needs CanControl as well, so a selection made before start-up
    // finished enables nothing.
    const bool selected = state.CanControl && state.SelectedCount > 0;
    switch (rule) {
    case R::ActionEnabledEvenIfInitFails: return true;
    case R::ActionEnabledAlways: return state.CanControl;
    case R::ActionEnabledIfSelected: return selected;
    case R::ActionEnabledIfNotEmpty: return state.CanControl && state.DiskCount > 0;
    case R::ActionEnabledIfSelectedAndMounted:
    // With 3 disks selected and 2 of them mounted, 2 != 3 gives false; the selected flag stops an
    // empty selection passing as 0 == 0.
    case R::acSaveToImageUpdate: return selected && state.SelectedMountedCount == state.SelectedCount;
    case R::ActionEnabledIfSelectedAndUnmounted: return selected && state.SelectedMountedCount == 0;
    // This rule ignores CanControl, so Applications stays enabled when start-up has failed, as
    // long as the program is not elevated.
    case R::acApplicationsUpdate: return !state.Elevated;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

QKeySequence ShortCutKeys(uint16_t shortCut) {
    // Only the low byte is the key: for 0x402E, 0x2E gives Key_Delete and bit 0x4000 adds Ctrl,
    // making Ctrl+Del.
    const int key = VirtualKeyToQt(shortCut & 0xFF);
    if (key == 0) return {};
    int modifiers = 0;
    if (shortCut & kCtrl) modifiers |= Qt::CTRL;
    if (shortCut & kShift) modifiers |= Qt::SHIFT;
    if (shortCut & kAlt) modifiers |= Qt::ALT;
    return QKeySequence(modifiers | key);
}

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
    const size_t dot = path.find_last_of(".\\/:");
    // The last dot, slash, backslash or colon decides: "C:\a\memgui.exe" ends in '.', giving
    // "C:\a\memgui.chm", while "C:\a.b\prog" ends in '\', so ".chm" is appended.
    if (dot != std::string::npos && path[dot] == '.') return path.substr(0, dot) + extension;
    return path + extension;
}

TDiskActions::TDiskActions(const std::vector<QIcon>& images, QObject* parent)
    : QObject(parent), OpenDocument(&::OpenDocument) {
    // ProgramFile and OpenDocument start with working defaults, so User Manual and Web-site work
    // without the window setting anything; Selection stays empty until the window assigns it.
    ProgramFile = &ProgramFileName;
    for (const TDiskActionSpec& entry : kSpecs) {
        auto* action = new QAction(this);
        action->setObjectName(QString::fromLatin1(entry.Name));
        // A -1 image or an index beyond the given list leaves the action without an icon.
        if (entry.Image >= 0 && size_t(entry.Image) < images.size()) action->setIcon(images[size_t(entry.Image)]);
        if (entry.ShortCut) action->setShortcut(ShortCutKeys(entry.ShortCut));
        const TDiskActionId id = entry.Id;
        // The id is captured by value, so each action's lambda reports its own id after the loop
        // variable has moved on.
        connect(action, &QAction::triggered, this, [this, id] { Execute(id); });
        FActions[entry.Id] = action;
    }
    // Captions are set after every action exists, and Update with the default state enables only
    // the two rules that do not need CanControl: EvenIfInitFails, and Applications because
    // Elevated starts false.
    Retranslate();
    Update(FState);
}

QAction* TDiskActions::Find(const char* name) const {
    for (const TDiskActionSpec& entry : kSpecs) {
        // Linear search by the table's names, so the names are expected to be unique; an unknown
        // name returns null.
        if (std::strcmp(entry.Name, name) == 0) return FActions[entry.Id];
    }
    return nullptr;
}

void TDiskActions::Update(const TDiskListState& state) {
    FState = state;
    // FState is stored first, so State() reports the snapshot that produced the current enabled
    // flags.
    for (const TDiskActionSpec& entry : kSpecs) FActions[entry.Id]->setEnabled(RuleEnabled(entry.Rule, state));
}

void TDiskActions::Retranslate() {
    for (const TDiskActionSpec& entry : kSpecs) {
        QAction& action = *FActions[entry.Id];
        action.setText(Tr(entry.Caption));
        // An empty hint skips translation; the tool tip then falls back to the translated caption
        // and the status tip stays empty.
        const QString hint = *entry.Hint ? Tr(entry.Hint) : QString();
        action.setToolTip(hint.isEmpty() ? action.text() : hint);
        action.setStatusTip(hint);
    }
}

void TDiskActions::BrowseVolumes(const std::vector<TUserVolume*>& disks) const {
    for (const TUserVolume* disk : disks) OpenDocument(disk->GetRootPath());
}

void TDiskActions::Execute(TDiskActionId id) {
    switch (id) {
    case acBrowse:
        // With no Selection assigned, Browse does nothing.
        if (Selection) BrowseVolumes(Selection());
        return;
    case acWebSite: OpenDocument(kWebSiteAddress); return;
    // Without ProgramFile the path is empty, so ChangeFileExt yields just ".chm".
    case acUserManual: OpenDocument(ChangeFileExt(ProgramFile ? ProgramFile() : std::string(), ".chm")); return;
    // Every action not opened here goes to the window through Triggered.
    default: emit Triggered(id);
    }
}
