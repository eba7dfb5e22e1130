// The main window's disk list and its actions, and the window as the disk operations' target: the work on disks
// that holds the engine's events and a second start's messages, and what the operations ask of the window.
#include "MainView.h"

#include "DiskListModel.h"
#include "DiskMenus.h"
#include "MainViewDialogs.h"
#include "MainWindowCommands.h"
#include "TempFolderGuard.h"

#include <QDialog>
#include <QTreeView>

void TfmMainView::pmTrayPopup() {
    const TUserVolumeList none;
    const TUserVolumeList& list = FVolumes ? *FVolumes : none;
    RebuildTrayDisks(*FTrayDisks, list, *FFacts, *alMain, ActionState(), ilImages,
                     [this](TDiskActionId command, size_t index) {
                         if (FVolumes && index < FVolumes->Count())
                             RunDiskOperation(command, {&FVolumes->GetItem(index)});
                     });
    UpdateActions();
}

std::vector<TUserVolume*> TfmMainView::SelectedVolumes() const {
    return FDiskModel->SelectedVolumes(*stMainView->selectionModel());
}

TDiskListState TfmMainView::ActionState() const {
    return FDiskModel->State(*stMainView->selectionModel(), CanControl(), FElevated);
}

void TfmMainView::UpdateActions() {
    if (!FActionsSuspended) alMain->Update(ActionState());
}

void TfmMainView::SuspendActions(bool suspended) {
    FActionsSuspended = suspended;
    UpdateActions();
}

void TfmMainView::RefreshDiskList() {
    FDiskModel->Refresh();
    stMainView->viewport()->update();
    UpdateActions();
}

void TfmMainView::WorkBegins(uint64_t handle) {
    // Nested work on another disk is work on several.
    if (FWorkDepth++ == 0)
        FWorkHandle = handle;
    else if (FWorkHandle != handle)
        FWorkHandle = 0;
}

void TfmMainView::WorkEnds() {
    if (--FWorkDepth > 0) return;
    if (FEvents) FEvents->WorkEnded();
    ForwardedMayRun();
}

void TfmMainView::RunWork(uint64_t handle, const std::function<void()>& work) {
    struct TScope {
        TfmMainView& View;
        ~TScope() { View.WorkEnds(); }
    } scope{*this};
    WorkBegins(handle);
    work();
}

std::optional<uint64_t> TfmMainView::RunningWork() const {
    // The window's own work (its actions, the events' unmounts) and a command line's work, which runs the
    // same operations; both at once is work on several disks unless they are on the same one.
    std::optional<uint64_t> line = FCommands ? FCommands->RunningWork() : std::nullopt;
    if (FWorkDepth == 0) return line;
    if (line && *line != FWorkHandle) return 0;
    return FWorkHandle;
}

void TfmMainView::RunDiskOperation(TDiskActionId id, const std::vector<TUserVolume*>& disks) {
    if (!FOperations) return;
    const uint64_t handle = disks.size() == 1 ? disks.front()->GetHandle() : 0;
    RunWork(handle, [&] { FOperations->Execute(id, disks); });
    UpdateActions();
}

void TfmMainView::ExecuteAction(TDiskActionId id) {
    struct TAction {
        TfmMainView& View;
        ~TAction() {
            if (--View.FActionDepth == 0) View.ForwardedMayRun();
        }
    } action{*this};
    ++FActionDepth;
    switch (id) {
    case acRefresh:
        RefreshDiskList();
        RefreshStatus();
        return;
    case acShowApp: ShowMainWindow(); return;
    case acExit: acExitExecute(); return;
    case acAbout: FDialogs->RunAbout(); return;
    case acCreateImage: FDialogs->RunCreateImage(); return;
    case acUnmountImage: FDialogs->RunUnmountImage(); return;
    case acExportDisks: ExportDisks(); return;
    case acImportDisks: ImportDisks(); return;
    case acApplications: FDialogs->RunApplications(); return;
    case acSettings: FDialogs->RunSettings(); return;
    case acSetTempFolder: FDialogs->RunTempFolder(); return;
    case acLoadLanguage: FDialogs->LoadLanguage(); return;
    default: break;
    }
    // The operations on disks: the selection's, or the list's for the ones that take no selection.
    RunDiskOperation(id, SelectedVolumes());
}

bool TfmMainView::ExecuteDialog(QDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

void TfmMainView::CheckTempNotOnDisk(const TUserVolume& disk) { TTempFolderGuard::CheckTempNotOnDisk(disk); }

void TfmMainView::PrepareRemovalWait(uint64_t handle) {
    if (FRemovedHandles) ::PrepareRemovalWait(*FRemovedHandles, handle);
}

void TfmMainView::Sleep(unsigned milliseconds) { FRemovalSleep(milliseconds); }

TDateTime TfmMainView::Now() { return FFacts->Now(); }

bool TfmMainView::DismountWithRetry(TDismountable& disk) {
    if (!FOperations) return false;
    auto* engine = dynamic_cast<IEngineVolume*>(&disk);
    bool done = false;
    RunWork(engine ? engine->GetHandle() : 0, [&] { done = FOperations->DismountWithRetry(disk); });
    return done;
}

void TfmMainView::ExportDisks() { FDialogs->ExportDisks(); }

void TfmMainView::ImportDisks() { FDialogs->ImportDisks(); }

bool TfmMainView::ExecuteAddDiskDialog(TfmAddDisk& dialog) { return FDialogs->ExecuteAddDiskDialog(dialog); }

std::optional<TMountImageChoice> TfmMainView::ExecuteMountImageDialog() { return FDialogs->ExecuteMountImageDialog(); }

std::optional<std::string> TfmMainView::PromptImageFileToSave(const QString& filter, const QString& defaultExtension) {
    return FDialogs->PromptImageFileToSave(filter, defaultExtension);
}

void TfmMainView::RefreshUnmountImageDialog() { FDialogs->RefreshUnmountImageDialog(); }
