#pragma once
// The main window's commands that run a dialog (About, Create Image, Unmount Image, Export and Import Disks,
// Applications, Settings, TEMP Folder, Load Language) and the dialogs and prompts the disk operations ask of the
// window (the add or edit dialog's image buttons, the mount-image dialog, the file an image is saved to). Each
// dialog runs through the window's ExecuteDialog, which tests script, and what the user chose goes to the
// window's settings, configuration and disks.
#include "DiskOperationsTarget.h"

#include <QString>

#include <optional>
#include <string>

class TfmMainView;
class TfmUnmountImage;

class TMainViewDialogs {
public:
    explicit TMainViewDialogs(TfmMainView& view) : FView(view) {}

    void RunAbout();
    void RunCreateImage();
    void RunUnmountImage();
    void RunApplications();
    void RunSettings();
    void RunTempFolder();
    void LoadLanguage();
    void ExportDisks();
    void ImportDisks();

    bool ExecuteAddDiskDialog(TfmAddDisk& dialog);
    std::optional<TMountImageChoice> ExecuteMountImageDialog();
    std::optional<std::string> PromptImageFileToSave(const QString& filter, const QString& defaultExtension);
    // The unmount-image dialog's list, while it is open: the engine's events change it.
    void RefreshUnmountImageDialog();

private:
    TfmMainView& FView;
    TfmUnmountImage* FUnmountImage = nullptr;
};
