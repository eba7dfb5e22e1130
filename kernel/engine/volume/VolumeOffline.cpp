// Taking a volume offline: the unmount's command to the worker and the work item that does it.
#include "DeviceIoctl.h"
#include "DiskQueries.h"
#include "EngineState.h"
#include "IrpQueue.h"
#include "OwnedUnicodeString.h"
#include "TableList.h"
#include "VolumeControl.h"
#include "VolumeDevice.h"
#include "VolumeLifecycle.h"
#include "VolumeParts.h"

BOOLEAN VolumeQueueHoldsRequests(VolumeObject* Volume) {
    if (!Volume->Queue) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Volume->Queue->Lock, &irql);
    BOOLEAN held = Volume->Queue->List && Volume->Queue->List->Count > 0;
    KeReleaseSpinLock(&Volume->Queue->Lock, irql);
    return held;
}

namespace {

// Each partition volume of a bus disk: its file system dismounted, then (unless the volume manager's
// dynamic volume) the volume itself taken offline.
NTSTATUS OfflinePartitionCallback(VolumeObject*, ULONG_PTR Force, ULONG, ULONG, PDEVICE_OBJECT Device,
                                  PCUNICODE_STRING NtName, PCUNICODE_STRING, LONGLONG, LONGLONG) {
    NTSTATUS status = LockMountedVolume(NtName, Force != 0);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN dynamic = FALSE;
    if (NT_SUCCESS(IsDynamicVolume(Device, &dynamic)) && dynamic) return STATUS_SUCCESS;
    return SendDeviceIoctl(Device, 0, IOCTL_VOLUME_OFFLINE, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS LockAndDismount(VolumeObject* Volume) {
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) {
        if (!Volume->Device) return STATUS_SUCCESS;
        return ForEachDiskVolume(Volume, OfflinePartitionCallback, PendingForceOf(Volume));
    }
    if (!Volume->DeviceName) return STATUS_SUCCESS;
    return LockMountedVolume(&Volume->DeviceName->String, PendingForceOf(Volume));
}

} // namespace

BOOLEAN VolumeIsIdle(VolumeObject* Volume) {
    return !VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE | VOLUME_FLAG_RELEASED) && ReadAcquire(&Volume->OpenCount) == 0 &&
           ReadSplitCounter(&Volume->IoInFlight) == 0 && !VolumeQueueHoldsRequests(Volume);
}

VOID TakeVolumeOffline(PVOID Context) {
    auto* volume = static_cast<VolumeObject*>(Context);
    // A device removed by an earlier offline has no file system left and its name is gone: there is nothing
    // to dismount, and a volume without its device must never come back online (it would never go).
    NTSTATUS status = VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED) ? STATUS_SUCCESS : LockAndDismount(volume);
    // A forced removal goes through whatever is open, a handle holding the file system's lock included: the
    // device's deletion dismounts what the dismount could not reach, and cuts its handles off.
    if (!NT_SUCCESS(status) && PendingForceOf(volume)) status = STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        ClearVolumeFlags(volume, VOLUME_FLAG_ONLINE);
        if (PendingForceOf(volume)) SetVolumeFlags(volume, VOLUME_FLAG_FORCED_OFFLINE);
        status = RemoveVolumeDevice(volume);
        if (NT_SUCCESS(status)) SetVolumeFlags(volume, VOLUME_FLAG_DEVICE_REMOVED);
    } else {
        // The file system stays mounted: so does the volume.
        SetVolumeFlags(volume, VOLUME_FLAG_ONLINE);
    }
    volume->CommandResult = status;
    KeSetEvent(&volume->CommandDone, IO_NO_INCREMENT, FALSE);
}

// Removals can be asked for at once (an unmount, the removal of links, the end of a logon session): each
// stores its Force and sends its command under the command mutex, so the offline work sees the Force of its
// own request; a wipe once asked for stays, so no later removal frees the RAM unwiped.
NTSTATUS RequestVolumeRemoval(VolumeObject* Volume, BOOLEAN Force, BOOLEAN Wipe) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    KeWaitForSingleObject(&Volume->CommandMutex, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    Volume->PendingForce = Force ? 1 : 0;
    if (Wipe) Volume->PendingWipe = 1;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    NTSTATUS status = SendVolumeThreadCommand(Volume, VOLUME_COMMAND_OFFLINE);
    KeReleaseMutex(&Volume->CommandMutex, FALSE);
    if (!NT_SUCCESS(status)) return status;
    if (!Force && !VolumeIsIdle(Volume)) return status;
    KeSetEvent(&HousekeepingEvent, IO_NO_INCREMENT, FALSE);
    return status;
}
