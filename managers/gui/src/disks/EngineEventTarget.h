#pragma once
// What the engine's events act on: the main window, seen through the few things the events need of it. The
// window implements it; tests give a recording one.
#include "core/OSUtil.h"
#include "core/UserVolumeList.h"

#include <cstdint>
#include <optional>

class TDismountable;

class IEngineEventTarget {
public:
    // The configured disks.
    virtual TUserVolumeList& Volumes() = 0;
    // The option alloweject of ramdisk.xml: the engine's eject requests are honoured.
    virtual bool AllowEject() const = 0;
    // The window may change something (initialised, and an administrator or users allowed).
    virtual bool CanControl() const = 0;
    // Writes ramdisk.xml with the parts given.
    virtual void SaveConfig(uint8_t parts) = 0;
    // The status line again (free memory, the tree repainted).
    virtual void RefreshStatus() = 0;
    // Every cell of the disk list asked again.
    virtual void RefreshList() = 0;
    // The time a save finished at.
    virtual TDateTime Now() = 0;
    // Unmounts the disk (its image saved first when configured), a forced retry after the question when
    // that fails; true when it is unmounted. Runs its own wait dialog.
    virtual bool DismountWithRetry(TDismountable& disk) = 0;
    // When the unmount-image dialog is the active window, its list is read again.
    virtual void RefreshUnmountImageDialog() = 0;
    // The wait dialog or the force-unmount question that is up now: empty when none; else the engine handle
    // of the one disk it works on, 0 when it works on several or on none in particular.
    virtual std::optional<uint64_t> RunningWork() const = 0;

protected:
    ~IEngineEventTarget() = default;
};
