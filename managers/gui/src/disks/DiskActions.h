#pragma once
// The main window's actions: each with its name, category, caption, hint, image and shortcut, and the rule
// that enables it, kept as one table. A rule is a plain function of the window's state (TDiskListState), so
// the tool bar, the menus and the tray all show the same enabled states. The actions that only open a
// document (Browse, Web-site, User Manual) run here; every other one is reported by Triggered for the window.
#include "core/UserVolume.h"

#include <QIcon>
#include <QKeySequence>
#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;

enum TDiskActionId : uint8_t {
    acAdd,
    acDelete,
    acRefresh,
    acMount,
    acUnmount,
    acSaveToImage,
    acBrowse,
    acProperties,
    acMountAll,
    acUnmountAll,
    acCreateImage,
    acMountImage,
    acUnmountImage,
    acExportDisks,
    acImportDisks,
    acApplications,
    acSettings,
    acSetTempFolder,
    acShowApp,
    acExit,
    acAbout,
    acWebSite,
    acUserManual,
    acLoadLanguage,
    kDiskActionCount
};

// When an action is enabled, named as the actions' update handlers.
enum class TEnableRule : uint8_t {
    ActionEnabledEvenIfInitFails,        // always
    ActionEnabledAlways,                 // the window can control the program
    ActionEnabledIfSelected,             // ... and a disk is selected
    ActionEnabledIfNotEmpty,             // ... and the list has a disk
    ActionEnabledIfSelectedAndMounted,   // ... a disk is selected and every selected disk is mounted
    ActionEnabledIfSelectedAndUnmounted, // ... a disk is selected and no selected disk is mounted
    acSaveToImageUpdate,                 // as ActionEnabledIfSelectedAndMounted
    acApplicationsUpdate                 // the program runs without administrator rights
};

struct TDiskActionSpec {
    TDiskActionId Id;
    const char* Name;
    const char* Category;
    const char* Caption; // English; translated when shown
    const char* Hint;    // English, empty: none
    int Image;           // index into the window's image list, -1: none
    uint16_t ShortCut;   // the form's shortcut value (0x4000 Ctrl, 0x2000 Shift, 0x8000 Alt, a virtual key), 0: none
    TEnableRule Rule;
};

// Every action, in the order of TDiskActionId.
const std::array<TDiskActionSpec, kDiskActionCount>& DiskActionSpecs();
const TDiskActionSpec& DiskActionSpec(TDiskActionId id);

// What the enabled rules look at.
struct TDiskListState {
    bool CanControl = false; // initialised, and an administrator or users may control the program
    bool Elevated = false;   // the program runs with administrator rights
    size_t DiskCount = 0;
    size_t SelectedCount = 0;
    size_t SelectedMountedCount = 0;
};

// The window's control rule: start-up ran to its end, and the user is an administrator or users may
// control the program.
inline bool CanControl(bool initialised, bool elevated, bool userAccess) {
    return initialised && (elevated || userAccess);
}
bool RuleEnabled(TEnableRule rule, const TDiskListState& state);
inline bool ActionEnabled(TDiskActionId id, const TDiskListState& state) {
    return RuleEnabled(DiskActionSpec(id).Rule, state);
}

// The key sequence of a form shortcut value (0x402E Ctrl+Del, 0x70 F1); empty for 0 or an unknown key.
QKeySequence ShortCutKeys(uint16_t shortCut);
// The path with its extension replaced (or added): "C:\a\memgui.exe" and ".chm" give "C:\a\memgui.chm".
std::string ChangeFileExt(const std::string& path, const std::string& extension);

// The product's web site.
inline constexpr const char* kWebSiteAddress = "https://www.quillbarrow.example/ram-disk/";

class TDiskActions : public QObject {
    Q_OBJECT
public:
    // Makes every action as a child of this object, named as the table names it; `images` is the window's
    // image list.
    TDiskActions(const std::vector<QIcon>& images, QObject* parent = nullptr);

    QAction* Action(TDiskActionId id) const { return FActions[id]; }
    // The action of the name; null for an unknown one.
    QAction* Find(const char* name) const;
    const std::array<QAction*, kDiskActionCount>& All() const { return FActions; }

    // Every action's enabled state for the window's state.
    void Update(const TDiskListState& state);
    const TDiskListState& State() const { return FState; }
    // Captions and hints again, in the current language.
    void Retranslate();

    // What the plain actions use. Browse opens the root of each disk Selection gives; User Manual opens
    // ProgramFile with ".chm"; both and Web-site through OpenDocument (the shell's by default).
    std::function<std::vector<TUserVolume*>()> Selection;
    std::function<std::string()> ProgramFile;
    std::function<void(const std::string&)> OpenDocument;

    // Opens the root of each disk, in order.
    void BrowseVolumes(const std::vector<TUserVolume*>& disks) const;

signals:
    // An action the window carries out (every one except Browse, Web-site and User Manual).
    void Triggered(TDiskActionId id);

private:
    void Execute(TDiskActionId id);

    std::array<QAction*, kDiskActionCount> FActions{};
    TDiskListState FState;
};
