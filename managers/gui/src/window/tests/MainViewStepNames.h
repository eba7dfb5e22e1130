/*
 * Names the steps a full start-up logs and derives the expected logs that the main window's life
 * tests compare against. kFullStart is the order FormCreate logs when every step succeeds.
 * Without, UpTo and Plus build new vectors from it for start-ups that skip steps, stop early or
 * add a step. None of them changes kFullStart.
 */
#pragma once
// The main window's life tests' shared pieces: the names of the start-up steps, and lists made of them.
#include "DarkStyle.h"
#include "DiskListFixture.h"
#include "MainViewFakes.h"

#include "AddDiskDialog.h"
#include "DiskActions.h"
#include "FilePrompt.h"

#include "SingleInstance.h"
#include "TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QTemporaryDir>
#include <QTreeView>

#include <algorithm>
#include <future>

namespace guitest {
namespace mainview_test {

// Two entries carry their argument, so failures can be aimed at them by full name; the
// ProcessCommandLine entry matches the command line the start-up test sets.
inline const std::vector<std::string> kFullStart = {"StartSingleInstance",
                                                    "IsDarkTheme",
                                                    "NewTrayIcon",
                                                    "CommonAppFolder",
                                                    "LoadConfig 1",
                                                    "LoadSettings",
                                                    "BuildLanguageMenu",
                                                    "InitializeVolumeLibrary",
                                                    "MountLogonVolumes",
                                                    "LoadBootVolumes",
                                                    "CheckTempVariables",
                                                    "StartApplications",
                                                    "ProcessCommandLine memgui.exe /mount:all",
                                                    "TranslateComponentTree"};

// The full start-up without the steps named, in order.
inline std::vector<std::string> Without(std::initializer_list<const char*> left) {
    std::vector<std::string> steps;
    for (const std::string& step : kFullStart) {
        bool skip = false;
        // A step is dropped when any name given matches it exactly. Names not in the list change
        // nothing.
        for (const char* name : left) skip = skip || step == name;
        if (!skip) steps.push_back(step);
    }
    return steps;
}

// The full start-up up to and with the step named.
inline std::vector<std::string> UpTo(const std::string& last) {
    std::vector<std::string> steps;
    for (const std::string& step : kFullStart) {
        steps.push_back(step);
        // The named step is kept, then the loop ends. A name not in the list gives the whole
        // start-up.
        if (step == last) break;
    }
    return steps;
}

// Takes the list by value, so the caller's vector is left as it was.
inline std::vector<std::string> Plus(std::vector<std::string> steps, const std::string& more) {
    steps.push_back(more);
    return steps;
}

} // namespace mainview_test
} // namespace guitest
