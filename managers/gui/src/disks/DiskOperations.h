#pragma once
// The operations the main window runs on its configured disks: add, edit (and remount), mount, unmount with a
// forced retry, delete, save to an image, mount or unmount all, and mount an image file. Each long step runs
// on a worker under the wait dialog; every change of the list is written to the configuration file at once,
// and an "At Startup" disk's stored definition follows it.
//
// Two rules keep the user's data: an image save that fails before an unmount is raised as the failed save it
// is, and the disk stays mounted (it is never offered as a locked volume that a forced unmount would take
// away unsaved); and a mounted disk keeps its letter until it is unmounted, so an edited letter takes effect
// with the remount and the unmount, its TEMP guard and its messages all see the letter the volume has.
#include "DiskActions.h"
#include "DiskOperationsTarget.h"

#include "core/UserVolumeList.h"

#include <memory>
#include <vector>

class TConfigFile;
struct TConfigOptions;

class TDiskOperations {
public:
    // The window's disks, their configuration file (saved after each change) and its options (LocalLinks).
    TDiskOperations(IDiskOperationsTarget& target, TUserVolumeList& volumes, TConfigFile& config,
                    const TConfigOptions& options);

    // Add: the dialog for a new disk; on OK the disk joins the list (an "At Startup" disk's definition is
    // stored first), the file is saved and the disk mounted. True on OK.
    bool Add();
    // The dialog for a disk (values written into it on OK); true on OK. A mounted disk keeps its volume's
    // letter until it is unmounted (TUserVolume::NextLetter).
    bool EditDiskDialog(TUserVolume& disk);
    // Edit: the dialog, the configuration saved, and for a mounted disk the question whether to remount it now.
    void EditDisk(TUserVolume& disk);
    // True when the disk is mounted afterwards. EFileNotFoundException for a missing image file,
    // EArgumentException for a letter in use, ENotPermitted for another user's disk, EVolumeError from the
    // engine; nothing is saved then.
    bool MountVolume(TUserVolume& disk);
    // True when the disk is unmounted afterwards (and, with `remove`, deleted from the list and freed).
    // `force`: the first attempt is a forced one (the command line's force switch).
    bool UnmountVolume(TUserVolume& disk, bool remove, bool force = false);
    // Unmounts what is mounted: an image save first when the item asks for one, then the unmount; a refused
    // unmount is offered a forced one. True when it is not mounted any more. A failed save is raised.
    bool DismountWithRetry(TDismountable& item, bool force = false);
    // Saves a mounted disk to its image, or to a file asked for when it has none.
    void SaveToImage(TUserVolume& disk);
    void MountAll();
    void UnmountAll(bool force = false);
    // The mount-image dialog, the image mounted and its root opened; the engine keeps the volume, this
    // object no record of it.
    void MountImage();
    // ENotPermitted when another user mounted the disk.
    static void CheckOwner(const TCommonUserVolume& disk);
    // A wait dialog showing the text for a second.
    void ShowStatusMessage(const QString& text);

    // The action's operation on the selected disks in their order (an exception stops the rest); false for
    // an action that is no disk operation.
    bool Execute(TDiskActionId id, const std::vector<TUserVolume*>& selection);

private:
    void SaveConfig();
    void SetSavingState(TCommonUserVolume& disk, double time);
    // One unmount attempt under the wait dialog, with the image save first when `save` is given: false when
    // the engine refused the unmount; a failed save, or any other failure, is raised.
    bool UnmountAttempt(TDismountable& item, bool force, ISavableVolume* save);

    IDiskOperationsTarget& FTarget;
    TUserVolumeList& FVolumes;
    TConfigFile& FConfig;
    const TConfigOptions& FOptions;
};
