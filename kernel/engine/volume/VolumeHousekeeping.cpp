// Housekeeping's release of volumes that nothing uses any more.
#include "ClientEvents.h"
#include "KeyedTable.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"
#include "VolumeParts.h"

// Returns TRUE in every case, so the table walk always continues; only volumes whose device was
// removed and that are idle are acted on, all others are skipped.
BOOLEAN ReleaseIdleVolumeCallback(PVOID Context, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* released = static_cast<ReleasedVolumes*>(Context);
    auto* volume = reinterpret_cast<VolumeObject*>(ReadNoFence64(&Entry->Value));
    if (!released || !volume) return TRUE;
    if (!VolumeHasFlags(volume, VOLUME_FLAG_DEVICE_REMOVED) || !VolumeIsIdle(volume)) return TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&volume->SpinLock, &irql);
    // Drops the reference the VolumeTable holds; when it was the last, the volume goes onto
    // Context's list for DestroyReleasedVolumes rather than being destroyed inside the walk.
    LONG64 left = volume->ReferenceCount -= 1;
    if (left) SetVolumeFlags(volume, VOLUME_FLAG_RELEASED); // the last DereferenceVolume destroys it
    KeReleaseSpinLock(&volume->SpinLock, irql);
    if (!left) {
        volume->NextReleased = released->First;
        released->First = volume;
    }
    return TRUE;
}

VOID DestroyReleasedVolumes(ReleasedVolumes* Volumes) {
    if (!Volumes) return;
    while (VolumeObject* volume = Volumes->First) {
        Volumes->First = volume->NextReleased;
        const ULONGLONG handle = volume->Handle; // the removed event carries the handle of the freed record
        NotifyClients(handle, MEMV_EVENT_VOLUME_REMOVING, TRUE);
        // REMOVING is sent before every destruction attempt, REMOVED only when DestroyVolume
        // succeeds.
        if (NT_SUCCESS(DestroyVolume(&volume))) NotifyClients(handle, MEMV_EVENT_VOLUME_REMOVED, TRUE);
    }
}
