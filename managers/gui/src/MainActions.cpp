/*
 * Builds the main window's actions from a fixed table and finds them by name. MainActionSpecs
 * holds one row per action; TMainActions turns each row, in table order, into a QAction owned by
 * the given object. Find then searches those actions by object name.
 */
#include "MainActions.h"

#include <QAction>
#include <QKeySequence>

#include <cstring>

const std::vector<TActionSpec>& MainActionSpecs() {
    // Image numbers index the window's image list, and -1 means no icon; a shortcut of 0 means
    // none. Names must be unique, since Find returns the first match.
    static const std::vector<TActionSpec> specs = {
        {"acAdd", "Disk", "Add...", "Add a New Disk", 0, 0},
        {"acDelete", "Disk", "Delete", "Delete Disk", 1, (Qt::CTRL | Qt::Key_Delete).toCombined()},
        {"acRefresh", "Disk", "Refresh", "Refresh Disk Display", 4, 0},
        {"acMount", "Disk", "Mount", "Mount Selected Disk", 2, 0},
        {"acUnmount", "Disk", "Unmount", "Unmount Selected Disk", 3, 0},
        {"acSaveToImage", "Disk", "Save to Image", "Save Disk Contents to Image", 6, 0},
        {"acBrowse", "Disk", "Browse", "", -1, 0},
        {"acProperties", "Disk", "Properties", "Disk Properties", -1, 0},
        {"acMountAll", "Disk", "Mount All", "Mount All Disks", -1, 0},
        {"acUnmountAll", "Disk", "Unmount All", "Unmount All Disks", -1, 0},
        {"acCreateImage", "Image", "Create Image...", "Create Image File", -1, 0},
        {"acMountImage", "Image", "Mount Image...", "Mount Image File", -1, 0},
        {"acUnmountImage", "Image", "Unmount Image...", "Unmount Image File", -1, 0},
        {"acExportDisks", "File", "Export Disks", "Export disks to a file", -1, 0},
        {"acImportDisks", "File", "Import Disks", "Import disks from a file", -1, 0},
        {"acApplications", "Tools", "Applications...", "", -1, 0},
        {"acSettings", "Tools", "Settings...", "", -1, 0},
        {"acSetTempFolder", "Tools", "Set Windows TEMP folder...", "", -1, 0},
        {"acShowApp", "Application", "RAM Disk Manager", "", 8, 0},
        {"acExit", "Application", "Quit", "", -1, 0},
        {"acAbout", "Help", "About", "", -1, 0},
        {"acWebSite", "Help", "Web-site", "", -1, 0},
        {"acUserManual", "Help", "User Manual", "Show User Manual", 5, Qt::Key_F1},
        {"acLoadLanguage", "Help", "Load Language...", "", -1, 0},
    };
    return specs;
}

TMainActions::TMainActions(QObject* owner, const std::vector<QIcon>& images) {
    for (const TActionSpec& entry : MainActionSpecs()) {
        // Captions and hints are read as UTF-8; names and categories are read as Latin-1.
        auto* action = new QAction(QString::fromUtf8(entry.Caption), owner);
        action->setObjectName(QString::fromLatin1(entry.Name));
        action->setProperty("category", QString::fromLatin1(entry.Category));
        // An empty hint leaves the tool tip unset, so it follows the caption.
        if (*entry.Hint) action->setToolTip(QString::fromUtf8(entry.Hint));
        // An image index past the end of the list gives no icon rather than failing.
        if (entry.Image >= 0 && size_t(entry.Image) < images.size()) action->setIcon(images[entry.Image]);
        if (entry.Shortcut) action->setShortcut(QKeySequence(entry.Shortcut));
        FActions.push_back(action);
    }
}

QAction* TMainActions::Find(const char* name) const {
    for (QAction* action : FActions) {
        // Searches linearly in table order; the result is null when no action has the name.
        if (action->objectName() == QLatin1String(name)) return action;
    }
    return nullptr;
}
