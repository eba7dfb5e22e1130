// The autosave timer and its work item.
#include "ClientEvents.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"
#include "VolumeStore.h"
#include "VolumeWork.h"

VOID ArmAutoflushTimer(VolumeObject* Volume) {
    ULONG period = Volume->AutoflushPeriod;
    if (period == 0 || period > AUTOFLUSH_MAX_TIMED_PERIOD) return;
    LARGE_INTEGER due;
    due.QuadPart = -10000000LL * period;
    KeSetTimer(&Volume->AutoflushTimer, due, nullptr);
}

NTSTATUS SetVolumeAutoflush(VolumeObject* Volume, ULONG Period, ULONG Flags) {
    PAGED_CODE();
    if (!Volume || !Volume->Store) return STATUS_INVALID_PARAMETER;
    VolumeStore* store = Volume->Store;
    if (!VolumeHasFlags(Volume, VOLUME_FLAG_MEMORY) || (!store->ImageFileObject && !store->ImagePath)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KeWaitForSingleObject(&Volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    Volume->AutoflushFlags = Flags;
    Volume->AutoflushPeriod = Period;
    // A pending timer runs from now with the new period, or stops when the period arms none.
    KeCancelTimer(&Volume->AutoflushTimer);
    ArmAutoflushTimer(Volume);
    KeReleaseMutex(&Volume->AutoflushMutex, FALSE);
    return STATUS_SUCCESS;
}

VOID TimedSaveWork(PVOID Context) {
    auto* volume = static_cast<VolumeObject*>(Context);
    NotifyClients(volume->Handle, MEMV_EVENT_AUTOSAVE_STARTED, TRUE);
    TimedSaveVolume(volume); // reported through the two events only
    NotifyClients(volume->Handle, MEMV_EVENT_AUTOSAVE_FINISHED, TRUE);
    // The timer is re-armed only after the save: timed saves never overlap.
    KeWaitForSingleObject(&volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    ArmAutoflushTimer(volume);
    KeReleaseMutex(&volume->AutoflushMutex, FALSE);
    DereferenceVolume(volume);
}
