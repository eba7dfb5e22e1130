/*
 * TDiskOperations runs the window's disk commands. Each command checks the disk's owner, shows its
 * dialogs through IDiskOperationsTarget, runs the engine step through the target's RunWaitDialog,
 * then saves the configuration and asks the window to repaint. Execute dispatches by action id:
 * the per-disk actions in kPerDiskActions run on each selected disk, and the others are matched in
 * a switch. Unmounting passes from UnmountVolume through DismountWithRetry to UnmountAttempt: an
 * image save comes first when one is configured, then the unmount, then, after a question, one
 * forced retry. TAtExit guards make the repaints and the resumption of actions run even when a
 * step throws.
 */
#include "DiskOperations.h"

#include "AddDiskDialog.h"
#include "AddDiskValues.h"
#include "ConfigFile.h"
#include "InputErrors.h"
#include "MachineFile.h"
#include "MessageBoxes.h"
#include "NotPermitted.h"
#include "Translation.h"

#include "core/VirtualVolume.h"
#include "core/VolumeError.h"

#include <atomic>
#include <string>

namespace {

std::string Utf8(const QString& text) { return text.toStdString(); }

// The root path is converted to UTF-16 for use as a Tr argument.
std::u16string RootOf(const TDismountable& item) { return Utf16(QString::fromStdString(item.GetRootPath())); }

// Runs `done` when the scope ends, also on an exception.
template <typename F>
class TAtExit {
public:
    explicit TAtExit(F done) : FDone(std::move(done)) {}
    ~TAtExit() { FDone(); }
    // Copying is deleted so that `done` runs exactly once.
    TAtExit(const TAtExit&) = delete;
    TAtExit& operator=(const TAtExit&) = delete;

private:
    F FDone;
};

// The operations the selection's actions run on each selected disk.
struct TPerDiskAction {
    TDiskActionId Id;
    void (*Run)(TDiskOperations& operations, TUserVolume& disk);
};

// Delete is an unmount with `remove` set, and Properties is the edit. Each id appears once, so the
// first match in Execute is the only match.
const TPerDiskAction kPerDiskActions[] = {
    {acProperties, [](TDiskOperations& o, TUserVolume& d) { o.EditDisk(d); }},
    {acMount, [](TDiskOperations& o, TUserVolume& d) { o.MountVolume(d); }},
    {acUnmount, [](TDiskOperations& o, TUserVolume& d) { o.UnmountVolume(d, false); }},
    {acDelete, [](TDiskOperations& o, TUserVolume& d) { o.UnmountVolume(d, true); }},
    {acSaveToImage, [](TDiskOperations& o, TUserVolume& d) { o.SaveToImage(d); }},
};

} // namespace

// Only references are held: the target, the list, the configuration file and its options must
// outlive this object.
TDiskOperations::TDiskOperations(IDiskOperationsTarget& target, TUserVolumeList& volumes, TConfigFile& config,
                                 const TConfigOptions& options)
    : FTarget(target), FVolumes(volumes), FConfig(config), FOptions(options) {}

void TDiskOperations::SaveConfig() { FConfig.Save(kOwnFileParts); }

void TDiskOperations::CheckOwner(const TCommonUserVolume& disk) {
    if (disk.MountedByOtherUser)
        throw ENotPermitted(Utf8(Tr("You cannot perform this operation on a disk currently mounted by another user")));
}

// A new disk has an existing size of 0. The list takes the unique_ptr; the disk object itself is
// not moved, so `disk` stays valid. If the mount then throws, the disk remains in the list and
// saved, and Add ends with that exception instead of returning.
bool TDiskOperations::Add() {
    TfmAddDisk dialog(FTarget.DialogOwner(), 0, FTarget.AddDiskMachine());
    FillAddDiskDialog(dialog, nullptr);
    if (!FTarget.ExecuteAddDiskDialog(dialog)) return false;
    std::unique_ptr<TUserVolume> created = NewDiskFromAddDiskDialog(dialog);
    TUserVolume& disk = *created;
    // An "At Startup" disk's definition is stored first; when that fails the disk is not in the list.
    FVolumes.Add(std::move(created));
    SaveConfig();
    MountVolume(disk);
    return true;
}

bool TDiskOperations::EditDiskDialog(TUserVolume& disk) {
    // The dialog is given the disk's current size.
    TfmAddDisk dialog(FTarget.DialogOwner(), ExistingSizeOf(&disk), FTarget.AddDiskMachine());
    FillAddDiskDialog(dialog, &disk);
    if (!FTarget.ExecuteAddDiskDialog(dialog)) return false;
    // A mounted disk's volume keeps its letter until it is unmounted; the configuration has the new one.
    ApplyAddDiskDialog(dialog, disk);
    return true;
}

void TDiskOperations::EditDisk(TUserVolume& disk) {
    CheckOwner(disk);
    // The letter the stored definition is kept under.
    const char oldLetter = disk.ConfiguredLetter();
    if (!EditDiskDialog(disk)) return;
    FVolumes.UpdateBootVolume(disk, oldLetter);
    SaveConfig();
    FTarget.RefreshStatus();
    FTarget.RefreshDiskList();
    // Only a mounted disk needs a remount for the new settings to take effect, so an unmounted
    // disk is left as it is after the save.
    if (!disk.Mounted) return;
    const QString question = Tr("Would you like to remount the disk now to apply the changes?") +
                             QStringLiteral("\r\n\r\n") +
                             Tr("This will cause the disk to be unmounted and then mounted again with the new "
                                "settings. Unless the disk is associated with an image file, all its content will "
                                "be lost.");
    if (!Confirm(Utf8(question))) return;
    // Unmounted under the old letter, the disk takes the new one.
    if (!UnmountVolume(disk, false)) return;
    MountVolume(disk);
}

// An already mounted disk returns true at once without any checks. Every failure in the shown
// steps throws instead of returning false.
bool TDiskOperations::MountVolume(TUserVolume& disk) {
    if (disk.Mounted) return true;
    CheckOwner(disk);
    if (!disk.ImageFile.empty() && !MachineImageFileExists(disk.ImageFile))
        throw EFileNotFoundException(Utf8(Tr("Specified image file does not exist") + QStringLiteral(": ") +
                                          QString::fromStdString(disk.ImageFile)));
    const std::u16string root = RootOf(disk);
    // An existing folder at the disk's root path means the letter or mount point is already taken.
    if (MachineFolderExists(disk.GetRootPath()))
        throw EArgumentException(Utf8(Tr("Drive letter or mount point (%s) is already in use.", {root})));
    disk.SessionLocal = FOptions.LocalLinks;
    {
        // The row shows what the engine holds, also after a failure half-way.
        TAtExit repaint([this] { FTarget.RefreshDiskList(); });
        FTarget.RunWaitDialog(Tr("Mounting..."), [&] { disk.Mount(); });
    }
    // AutoMount, the save and the boot update happen only after Mount has returned; a throw skips
    // all three.
    disk.AutoMount = true;
    SaveConfig();
    FVolumes.UpdateBootVolume(disk, disk.Letter);
    FTarget.RefreshStatus();
    return true;
}

bool TDiskOperations::UnmountVolume(TUserVolume& disk, bool remove, bool force) {
    // `result` starts as "already unmounted". Without `remove` that ends the call; with `remove`
    // an unmounted disk goes on so that it is deleted from the list.
    bool result = !disk.Mounted;
    if (!remove && result) return true;
    // The TEMP check runs only for a mounted disk; an unmounted one has no files to guard.
    if (disk.Mounted) FTarget.CheckTempNotOnDisk(disk);
    CheckOwner(disk);
    // The lambda captures only `this`, so it runs after return without touching a disk that Remove
    // has freed.
    TAtExit refresh([this] {
        FTarget.RefreshStatus();
        FTarget.RefreshDiskList();
    });
    // The letter the stored definition is kept under; the volume's own may be an older one.
    const char letter = disk.ConfiguredLetter();
    // When the dismount fails or is declined, nothing is saved, and the result stays false for a
    // mounted disk.
    if (DismountWithRetry(disk, force)) {
        if (remove) {
            // The disk is freed here: nothing of it is touched after this.
            FVolumes.Remove(disk);
        } else {
            disk.AutoMount = false;
        }
        SaveConfig();
        // Without `remove` the disk still exists, so its stored definition is updated under the
        // letter read before the unmount.
        if (!remove) FVolumes.UpdateBootVolume(disk, letter);
        result = true;
    }
    return result;
}

bool TDiskOperations::UnmountAttempt(TDismountable& item, bool force, ISavableVolume* save) {
    auto* engine = dynamic_cast<IEngineVolume*>(&item);
    // A handle of 0 means the item is not an engine volume, so no removal wait is set up or
    // awaited.
    const uint64_t handle = engine ? engine->GetHandle() : 0;
    if (handle != 0) FTarget.PrepareRemovalWait(handle);
    // `saved` starts true when there is no save. It is atomic because the worker sets it and the
    // main thread reads it after the wait. For example, when SaveImage throws an EVolumeError,
    // saved is still false, so the error is raised; when the save succeeds and Unmount throws an
    // EVolumeError, the call returns false and the caller may offer a forced retry.
    std::atomic<bool> saved{save == nullptr};
    try {
        FTarget.RunWaitDialog(Tr("Unmounting..."), [&] {
            if (save) {
                save->SaveImage();
                saved = true;
            }
            item.Unmount(force);
            if (handle != 0) FTarget.WaitForVolumeRemoval(handle);
        });
        return true;
    } catch (const EVolumeError&) {
        // A failed save is reported as such and keeps the volume: it is never taken for a lock that a forced
        // unmount would throw away with the unsaved data.
        if (!saved) throw;
        return false;
    }
}

bool TDiskOperations::DismountWithRetry(TDismountable& item, bool force) {
    if (!item.IsMounted()) return true;
    // An image save is requested only when the item is savable and ShouldSaveToImage says so.
    auto* savable = dynamic_cast<ISavableVolume*>(&item);
    if (UnmountAttempt(item, force, savable && savable->ShouldSaveToImage() ? savable : nullptr)) return true;
    const std::u16string root = RootOf(item);
    if (!ConfirmWarning(Utf8(
            Tr("Unable to dismount volume %s Perhaps it contains open files or is locked. Force dismount?", {root}))))
        return false;
    // No second save: the first one succeeded.
    if (UnmountAttempt(item, true, nullptr)) return true;
    ShowError(Utf8(Tr("Unable to dismount volume %s", {root})));
    return false;
}

void TDiskOperations::SetSavingState(TCommonUserVolume& disk, double time) {
    // During a save, LastSaveTime holds -1; afterwards it holds the real time or the previous one.
    // Each change repaints the list.
    disk.LastSaveTime = time;
    FTarget.RefreshDiskList();
}

void TDiskOperations::SaveToImage(TUserVolume& disk) {
    std::optional<std::string> file;
    if (!disk.ImageFile.empty()) {
        // A disk that already has an image file is saved without a question when SaveToImage is
        // set; otherwise the user must confirm. A disk without an image file asks for a file, with
        // .img as the default extension.
        if (!disk.SaveToImage && !Confirm(Utf8(Tr(DiskActionSpec(acSaveToImage).Hint) + QStringLiteral("?")))) return;
    } else {
        file = FTarget.PromptImageFileToSave(TfmAddDisk::ImageFileFilter(), QStringLiteral(".img"));
        if (!file) return;
    }
    // Only a save that ran shows as one: a failed save, or a disk not mounted (nothing to save), keeps the
    // time of the last real one.
    const double previous = disk.LastSaveTime;
    const bool mounted = disk.Mounted;
    SetSavingState(disk, -1);
    try {
        FTarget.RunWaitDialog(Tr("Saving to image..."), [&] {
            if (file)
                disk.SaveImageAs(*file);
            else
                disk.SaveImage();
        });
    } catch (...) {
        SetSavingState(disk, previous);
        throw;
    }
    // For example, an unmounted disk keeps `previous`, while a mounted one gets the target's
    // current time.
    SetSavingState(disk, mounted ? FTarget.Now() : previous);
}

void TDiskOperations::MountAll() {
    // The window's actions stay suspended for the whole loop and are resumed by `resume` even when
    // a mount throws. A throw also stops the loop, so the disks after it are not tried.
    FTarget.SuspendActions(true);
    TAtExit resume([this] { FTarget.SuspendActions(false); });
    int failed = 0;
    for (size_t i = 0; i < FVolumes.Count(); i++) {
        if (!MountVolume(FVolumes.GetItem(i))) failed++;
    }
    if (failed == 0) ShowStatusMessage(Tr("All RAM disks have been mounted successfully"));
}

void TDiskOperations::UnmountAll(bool force) {
    FTarget.SuspendActions(true);
    TAtExit resume([this] { FTarget.SuspendActions(false); });
    int failed = 0;
    // The disks stay in the list, because `remove` is false; `force` goes to each disk's first
    // attempt.
    for (size_t i = 0; i < FVolumes.Count(); i++) {
        if (!UnmountVolume(FVolumes.GetItem(i), false, force)) failed++;
    }
    if (failed == 0) ShowStatusMessage(Tr("All RAM disks have been unmounted successfully"));
}

void TDiskOperations::ShowStatusMessage(const QString& text) {
    // The sleep runs on the worker, so the wait dialog shows the text for about one second.
    FTarget.RunWaitDialog(text, [this] { FTarget.Sleep(1000); });
}

// The volume is a local object and is not added to FVolumes. Its root is opened as the letter
// followed by ":\".
void TDiskOperations::MountImage() {
    const std::optional<TMountImageChoice> choice = FTarget.ExecuteMountImageDialog();
    if (!choice) return;
    TDiskVolume volume;
    volume.ImageFile = choice->ImageFile;
    volume.SessionLocal = FOptions.LocalLinks;
    volume.Removable = true;
    volume.Letter = choice->Letter;
    volume.HddEmulation = choice->HddEmulation;
    volume.Mount();
    FTarget.OpenDocument(std::string(1, volume.Letter) + ":\\");
}

// When the user may not control the program, a known id returns true without doing anything, so
// the caller treats it as handled. False is returned only for ids that are neither per-disk
// actions nor in the switch.
bool TDiskOperations::Execute(TDiskActionId id, const std::vector<TUserVolume*>& selection) {
    for (const TPerDiskAction& action : kPerDiskActions) {
        if (action.Id != id) continue;
        if (!FTarget.CanControl()) return true;
        for (TUserVolume* disk : selection) action.Run(*this, *disk);
        return true;
    }
    switch (id) {
    case acAdd:
        if (FTarget.CanControl()) Add();
        return true;
    case acMountAll:
        if (FTarget.CanControl()) MountAll();
        return true;
    case acUnmountAll:
        if (FTarget.CanControl()) UnmountAll();
        return true;
    case acMountImage:
        if (FTarget.CanControl()) MountImage();
        return true;
    default: return false;
    }
}
