/*
 * Runs the main window's dialogs and file prompts on the window held in FView, reading and writing
 * its private fields as its friend. Each command builds its dialog on the stack and runs it
 * modally through the window's ExecuteDialog. Only on OK does it carry the dialog's values back
 * into the window and save them. While the unmount-image dialog runs it is remembered, so
 * RefreshUnmountImageDialog can refresh it from the window's events. Import replaces the
 * configured disks only from inside the configuration's import, after the file has been read.
 */
#include "MainViewDialogs.h"

#include "AboutDialog.h"
#include "AddDiskDialog.h"
#include "AutoLaunchDialog.h"
#include "AutoStartingApps.h"
#include "ConfigFile.h"
#include "CreateImageDialog.h"
#include "FilePrompt.h"
#include "LanguageMenu.h"
#include "MainView.h"
#include "MessageBoxes.h"
#include "MountImageDialog.h"
#include "ProgramFile.h"
#include "SettingsDialog.h"
#include "TempFolderDialog.h"
#include "Translation.h"
#include "TrayIcon.h"
#include "UnmountImageDialog.h"

#include "core/AutoStart.h"

#include <QCheckBox>

namespace {

// The file prompt's filter from a "Name|*.ext" pair: "Name (*.ext)".
std::string PromptFilter(const QString& filter) {
    // Only the first bar splits the pair: "XML|*.xml" gives "XML (*.xml)", and a filter with no
    // bar is passed on as it stands.
    const qsizetype bar = filter.indexOf(QLatin1Char('|'));
    if (bar < 0) return filter.toStdString();
    return (filter.left(bar) + QStringLiteral(" (") + filter.mid(bar + 1) + QLatin1Char(')')).toStdString();
}

} // namespace

void TMainViewDialogs::RunAbout() {
    TfmAbout dialog(FView.DialogOwner());
    FView.ExecuteDialog(dialog);
}

void TMainViewDialogs::RunCreateImage() {
    std::string file;
    if (TfmCreateImage::Execute(FView.DialogOwner(), file))
        ShowInfo(Tr("Image file created in '%s'. You can now mount it by choosing Image > Mount Image.",
                    {Utf16(QString::fromStdString(file))})
                     .toStdString());
}

void TMainViewDialogs::RunUnmountImage() {
    TfmUnmountImage dialog(FView.DialogOwner());
    // The guard's destructor clears the pointer when the function leaves, also when ExecuteDialog
    // raises, so RefreshUnmountImageDialog never reaches a dialog that has gone.
    FUnmountImage = &dialog;
    struct TForget {
        TfmUnmountImage*& Dialog;
        ~TForget() { Dialog = nullptr; }
    } forget{FUnmountImage};
    FView.ExecuteDialog(dialog);
    // The status line is refreshed whether the dialog ended with OK or not.
    FView.RefreshStatus();
}

void TMainViewDialogs::RunApplications() {
    TfmAutoLaunch dialog(FView.DialogOwner(), *FView.FApps);
    if (!FView.ExecuteDialog(dialog)) return;
    // The user's own settings keep the list that starts; ramdisk.xml's shared list stays as the file has it.
    *FView.FApps = dialog.Apps();
    // A failed save is shown through the window's exception handler and not raised; the new list
    // stays in the window.
    try {
        FView.FApps->SaveToUserSettings();
    } catch (const std::exception& error) {
        FView.ApplicationException(error);
    }
}

void TMainViewDialogs::RunSettings() {
    TfmSettings dialog(FView.DialogOwner());
    // The auto-start state comes from the system, not from the window's settings, and is written
    // back only when the box changed.
    const TAutoStart autoStart(ProgramFileName());
    const bool launched = autoStart.GetEnabled();
    dialog.cbLoadWithWindows->setChecked(launched);
    dialog.cbAllowNonAdminModify->setChecked(FView.FUserAccess);
    // The box is the inverse of FLocalLinks: checked means system-wide links, so FLocalLinks
    // becomes false.
    dialog.cbSystemWideLinks->setChecked(!FView.FLocalLinks);
    dialog.cbShowTrayIcon->setChecked(FView.FShowTrayIcon);
    dialog.cbAllowEject->setChecked(FView.FAllowEject);
    if (!FView.ExecuteDialog(dialog)) return;
    FView.FUserAccess = dialog.cbAllowNonAdminModify->isChecked();
    FView.FLocalLinks = !dialog.cbSystemWideLinks->isChecked();
    FView.FShowTrayIcon = dialog.cbShowTrayIcon->isChecked();
    FView.FAllowEject = dialog.cbAllowEject->isChecked();
    // The options go to the window's part of ramdisk.xml, then the per-user settings are saved;
    // the tray icon's visibility changes only when a tray icon exists.
    FView.SaveConfig(kConfigWindowParts);
    FView.SaveSettings();
    if (FView.FTrayIcon) FView.FTrayIcon->SetVisible(FView.FShowTrayIcon);
    if (dialog.cbLoadWithWindows->isChecked() != launched) autoStart.SetEnabled(dialog.cbLoadWithWindows->isChecked());
    // Recomputes every action's enabled state from the window's new options.
    FView.UpdateActions();
}

void TMainViewDialogs::RunTempFolder() {
    TfmTempFolder dialog(FView.DialogOwner(), FView.FTempBackup.toStdString());
    if (!FView.ExecuteDialog(dialog)) return;
    // The history the dialog returns replaces FTempBackup and is kept in the user's settings.
    FView.FTempBackup = QString::fromStdString(dialog.History());
    FView.SaveSettings();
}

void TMainViewDialogs::LoadLanguage() {
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Open;
    request.Owner = FView.DialogOwner();
    request.Filter = PromptFilter(QStringLiteral("INI files|*.ini"));
    const std::optional<std::string> file = FilePrompt().Ask(request);
    // Nothing loads when the prompt is cancelled or when the language menu has not been built.
    if (file && FView.FLanguageMenu) FView.FLanguageMenu->LoadFile(QString::fromStdString(*file));
}

void TMainViewDialogs::ExportDisks() {
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Save;
    request.Owner = FView.DialogOwner();
    request.Filter = PromptFilter(QStringLiteral("XML|*.xml"));
    request.DefaultSuffix = "xml";
    // A cancelled prompt exports nothing.
    if (const std::optional<std::string> file = FilePrompt().Ask(request)) FView.FConfig->Export(*file);
}

void TMainViewDialogs::ImportDisks() {
    // The warning is asked only when disks exist; with an empty list the prompt comes at once.
    if (FView.FVolumes->Count() > 0 &&
        !ConfirmWarning(
            Tr("This will dismount and delete all the disks currently configured. Continue?").toStdString()))
        return;
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Open;
    request.Owner = FView.DialogOwner();
    request.Filter = PromptFilter(QStringLiteral("XML|*.xml"));
    const std::optional<std::string> file = FilePrompt().Ask(request);
    if (!file) return;
    // The current options are put into the configuration and its file name is set to the window's
    // own file before the import runs.
    FView.OptionsToConfig();
    FView.FConfig->FileName = FView.FConfigFile.toStdString();
    // The file is read whole first: a file the reader refuses changes nothing, the disks stay as they are.
    FView.FConfig->Import(*file, [this] {
        // The unmount runs as the window's work on handle 0, so the engine's events for any disk
        // wait until it has ended, and it runs under a wait dialog.
        FView.RunWork(
            0, [this] { FView.RunWaitDialog(Tr("Unmounting..."), [this] { FView.FVolumes->UnmountVolumes(vgAll); }); });
        // Looks for any "At Startup" disk in the list before it is cleared.
        bool boot = false;
        for (size_t i = 0; i < FView.FVolumes->Count(); ++i)
            boot = boot || FView.FVolumes->GetItem(i).GetKind() == vkBoot;
        // Only administrators may delete the stored "At Startup" disks; a list without any needs no deletion.
        if (boot) TUserVolumeList::DeleteAllBootVolumes();
        FView.FVolumes->Clear();
    });
    // The status line and the disk list then show the disks as the import left them.
    FView.RefreshStatus();
    FView.RefreshDiskList();
}

bool TMainViewDialogs::ExecuteAddDiskDialog(TfmAddDisk& dialog) {
    // The image field's buttons: an existing image of the machine, or a new one made by the create-image dialog.
    dialog.BrowseImageFile = [](QWidget* owner, const QString& filter) {
        TFilePromptRequest request;
        request.Kind = TFilePromptKind::Open;
        request.Owner = owner;
        request.Filter = PromptFilter(filter);
        return FilePrompt().Ask(request);
    };
    // A cancelled create-image dialog yields no file.
    dialog.CreateImage = [](QWidget* owner) -> std::optional<std::string> {
        std::string file;
        if (!TfmCreateImage::Execute(owner, file)) return std::nullopt;
        return file;
    };
    return FView.ExecuteDialog(dialog);
}

std::optional<TMountImageChoice> TMainViewDialogs::ExecuteMountImageDialog() {
    TfmMountImage dialog(FView.DialogOwner());
    if (!FView.ExecuteDialog(dialog)) return std::nullopt;
    // The image file, drive letter and emulation choice are read only after OK; a cancel gives no
    // choice.
    return TMountImageChoice{dialog.GetImageFile(), dialog.GetDriveLetter(), dialog.GetHardDiskEmulation()};
}

std::optional<std::string> TMainViewDialogs::PromptImageFileToSave(const QString& filter,
                                                                   const QString& defaultExtension) {
    TFilePromptRequest request;
    request.Kind = TFilePromptKind::Save;
    request.Owner = FView.DialogOwner();
    request.Filter = PromptFilter(filter);
    // The prompt takes the suffix without its dot: ".img" becomes "img", and "img" stays "img".
    request.DefaultSuffix = defaultExtension.startsWith(QLatin1Char('.')) ? defaultExtension.mid(1).toStdString()
                                                                          : defaultExtension.toStdString();
    return FilePrompt().Ask(request);
}

void TMainViewDialogs::RefreshUnmountImageDialog() {
    // Does nothing when no unmount dialog is running (null pointer) or while it is hidden.
    if (FUnmountImage && FUnmountImage->isVisible()) FUnmountImage->RefreshList();
}
