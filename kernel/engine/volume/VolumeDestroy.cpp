// Destroying an offline volume.
#include "BusDisk.h"
#include "EngineState.h"
#include "LibraryState.h"
#include "StoreOpen.h"
#include "VolumeDevice.h"
#include "VolumeLifecycle.h"
#include "VolumeParts.h"

NTSTATUS DestroyVolume(VolumeObject** Volume) {
    PAGED_CODE();
    if (!Volume || !*Volume) return STATUS_INVALID_PARAMETER;
    VolumeObject* volume = *Volume;
    LONG flags = ReadVolumeFlags(volume);
    if (flags & VOLUME_FLAG_DESTROYING) return STATUS_DELETE_PENDING;
    if (flags & VOLUME_FLAG_ONLINE) return STATUS_INVALID_DEVICE_STATE;
    if (SetVolumeFlags(volume, VOLUME_FLAG_DESTROYING) & VOLUME_FLAG_DESTROYING) return STATUS_DELETE_PENDING;

    VolumeStore* store = volume->Store;
    BOOLEAN wipe = PendingWipeOf(volume);
    // Under the timer's mutex: a timer that fired before this point has taken its reference already (and the
    // save holds the volume); after it no reference can be taken any more.
    KeWaitForSingleObject(&volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    KeCancelTimer(&volume->AutoflushTimer);
    KeReleaseMutex(&volume->AutoflushMutex, FALSE);

    KeWaitForSingleObject(&GlobalMutex, Executive, KernelMode, FALSE, nullptr);
    RemoveVolumeTableEntry(volume);
    KeReleaseMutex(&GlobalMutex, FALSE);

    // Requests still arriving at the removed device find no volume from here on; those inside end first, and
    // what they queued is answered by the worker before it ends.
    DetachVolumeDevice(volume);
    // The bus may still call back until its child is gone: those inside end first, later ones find nothing.
    UnlistBusDisk(volume);
    if (VolumeHasFlags(volume, VOLUME_FLAG_THREAD_RUNNING)) {
        NTSTATUS status = SendVolumeThreadCommand(volume, VOLUME_COMMAND_END_THREAD);
        if (!NT_SUCCESS(status)) return status; // the worker did not answer: the volume stays half destroyed
    }
    FreeVolumeParts(volume);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Volume));
    if (store) DestroyStore(&store, wipe);
    return STATUS_SUCCESS;
}
