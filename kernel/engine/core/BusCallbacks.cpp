// The bus callbacks: notifications, sector transfers and queries of the child disks of disk-mode volumes.
#include "BusCallbacks.h"

#include "BusDisk.h"
#include "LibraryState.h"
#include "StoreIo.h"
#include "VolumeEntry.h"
#include "VolumeLetters.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"
#include "VolumeStore.h"
#include "WorkItemContext.h"

namespace {

// The pool tag under which QueueReapplyLetters allocates its work item.
constexpr ULONG TAG_WORK_ITEM = 0x20202058;

// Usage record behind DISKBUS_NOTIFY_USAGE's Extra.
struct UsageRecord {
    UCHAR InPath;
    UCHAR Reserved[3];
    // Compared with DeviceUsageTypePaging; any other usage is acknowledged without effect.
    ULONG Type;
};

// The notification's save to the volume's own image. A disk-mode volume's file systems are not flushed: the
// partition volumes sit on the very disk the bus is shutting down. The volume's own AutoflushFlags stay as
// they are for its later timed saves.
NTSTATUS SaveForNotification(VolumeObject* Volume) {
    // The flags are read under AutoflushMutex so a concurrent change of the timed-save settings is
    // seen whole; the save then works on this local copy, so the volume's own flags never change.
    KeWaitForSingleObject(&Volume->AutoflushMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG flags = Volume->AutoflushFlags;
    KeReleaseMutex(&Volume->AutoflushMutex, FALSE);
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE))
        flags &= ~SAVE_FLAG_FLUSH_FILE_SYSTEM;
    else
        flags |= SAVE_FLAG_FLUSH_FILE_SYSTEM;
    return SaveVolumeImage(Volume, flags, nullptr);
}

// Runs on the delayed work queue and drops the reference BusNotifyCallback took, once the letters
// are reapplied.
VOID ReapplyDiskLetters(PVOID Context) {
    auto* volume = static_cast<VolumeObject*>(Context);
    ReapplyVolumeLetters(volume);
    DereferenceVolume(volume);
}

// Hands the reference to a work item, which drops it.
NTSTATUS QueueReapplyLetters(VolumeObject* Volume) {
    auto* item =
        static_cast<WorkItemContext*>(PoolAllocateRoutine(sizeof(WorkItemContext), TAG_WORK_ITEM, NonPagedPoolNx));
    if (!item) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = InitWorkItemContext(item, FALSE, ReapplyDiskLetters, Volume);
    // On failure the item is freed and the reference stays with the caller, which drops it because
    // Handed stays FALSE.
    if (!NT_SUCCESS(status)) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&item));
        return status;
    }
    // From here the work item owns the volume reference.
    ExQueueWorkItem(&item->Item, DelayedWorkQueue);
    return STATUS_SUCCESS;
}

NTSTATUS NotifyVolume(ULONG NotifyCode, VolumeObject* Volume, const DISKBUS_NOTIFY_RECORD& Record, BOOLEAN* Handed) {
    // Read once, so each save check sees the same properties.
    LONG properties = ReadAcquire(&Volume->Properties);
    switch (NotifyCode) {
    case DISKBUS_NOTIFY_EJECT: return EjectVolume(Volume);
    case DISKBUS_NOTIFY_MOUNT_LINK: {
        NTSTATUS status = QueueReapplyLetters(Volume);
        *Handed = NT_SUCCESS(status);
        return status;
    }
    case DISKBUS_NOTIFY_SHUTDOWN:
        return (properties & VOLUME_PROPERTY_SAVE_ON_SHUTDOWN) ? SaveForNotification(Volume) : STATUS_SUCCESS;
    case DISKBUS_NOTIFY_SLEEP: {
        constexpr LONG both = VOLUME_PROPERTY_SAVE_ON_SHUTDOWN | VOLUME_PROPERTY_SAVE_ON_SLEEP;
        // A sleep saves only when both SAVE_ON_SHUTDOWN and SAVE_ON_SLEEP are set; SAVE_ON_SLEEP
        // alone saves nothing.
        return (properties & both) == both ? SaveForNotification(Volume) : STATUS_SUCCESS;
    }
    case DISKBUS_NOTIFY_USAGE: {
        // Extra carries the address of a UsageRecord; zero, or a type other than paging, succeeds
        // without change.
        auto* usage = reinterpret_cast<const UsageRecord*>(static_cast<ULONG_PTR>(Record.Extra));
        if (!usage || usage->Type != DeviceUsageTypePaging) return STATUS_SUCCESS;
        return SetPagingFileUsage(Volume, usage->InPath != 0);
    }
    default: return STATUS_UNSUCCESSFUL;
    }
}

// Common checks of a transfer; the volume counted in on success (leave with LeaveBusDisk).
NTSTATUS EnterTransfer(ULONGLONG EngineContext, PVOID Buffer, PIO_STATUS_BLOCK IoStatus, VolumeObject** Volume) {
    *Volume = nullptr;
    if (!EngineContext || !Buffer || !IoStatus) return STATUS_INVALID_PARAMETER;
    VolumeObject* volume = EnterBusDisk(EngineContext);
    if (!volume) return STATUS_NO_SUCH_DEVICE;
    // A volume without a store is left again here, so on any failure the caller has nothing to
    // release.
    if (!volume->Store) {
        LeaveBusDisk(volume);
        return STATUS_INVALID_DEVICE_STATE;
    }
    *Volume = volume;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BusNotifyCallback(ULONG NotifyCode, DISKBUS_NOTIFY_RECORD* Record) {
    switch (NotifyCode) {
    case DISKBUS_NOTIFY_READY:
    case DISKBUS_NOTIFY_STARTED:
    case DISKBUS_NOTIFY_STOPPED:
    case DISKBUS_NOTIFY_REMOVED:
    case DISKBUS_NOTIFY_SRB_SHUTDOWN:
    // These codes are acknowledged without looking at Record, so they succeed even when it is
    // null.
    case DISKBUS_NOTIFY_FLUSH: return STATUS_SUCCESS;
    default: break;
    }
    if (!Record) return STATUS_INVALID_PARAMETER;
    // EngineContext is the VolumeObject's address; a volume that can no longer be referenced gives
    // STATUS_NO_SUCH_DEVICE.
    auto* volume = reinterpret_cast<VolumeObject*>(static_cast<ULONG_PTR>(Record->EngineContext));
    if (!ReferenceVolume(volume)) return STATUS_NO_SUCH_DEVICE;
    BOOLEAN handed = FALSE;
    NTSTATUS status = NotifyVolume(NotifyCode, volume, *Record, &handed);
    // Only a queued letter reapply keeps the reference; every other code drops it here.
    if (!handed) DereferenceVolume(volume);
    return status;
}

NTSTATUS BusReadCallback(ULONGLONG EngineContext, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                         PIO_STATUS_BLOCK IoStatus) {
    VolumeObject* volume = nullptr;
    NTSTATUS status = EnterTransfer(EngineContext, Buffer, IoStatus, &volume);
    if (!NT_SUCCESS(status)) return status;
    // The slot is taken once so the increment and the decrement land in the same slot of
    // IoInFlight, keeping the in-flight count balanced around the read.
    ULONG slot = CurrentSplitCounterSlot();
    AddSplitCounterSlot(&volume->IoInFlight, slot, 1);
    IoStatus->Information = 0;
    IoStatus->Status = ReadStore(volume->Store, Buffer, ByteOffset, Length, IoStatus);
    if (!NT_SUCCESS(IoStatus->Status)) IoStatus->Information = 0;
    AddSplitCounterSlot(&volume->IoInFlight, slot, -1);
    LeaveBusDisk(volume);
    // Once the volume was entered the call itself succeeds; a failed read shows only in IoStatus,
    // with Information cleared.
    return STATUS_SUCCESS;
}

NTSTATUS BusWriteCallback(ULONGLONG EngineContext, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                          PIO_STATUS_BLOCK IoStatus) {
    VolumeObject* volume = nullptr;
    NTSTATUS status = EnterTransfer(EngineContext, Buffer, IoStatus, &volume);
    if (!NT_SUCCESS(status)) return status;
    IoStatus->Information = 0;
    // A write-protected volume is refused before it counts as in flight; IoStatus and the return
    // value both carry STATUS_MEDIA_WRITE_PROTECTED.
    if (VolumeHasFlags(volume, VOLUME_FLAG_READ_ONLY)) {
        IoStatus->Status = STATUS_MEDIA_WRITE_PROTECTED;
        LeaveBusDisk(volume);
        return STATUS_MEDIA_WRITE_PROTECTED;
    }
    ULONG slot = CurrentSplitCounterSlot();
    AddSplitCounterSlot(&volume->IoInFlight, slot, 1);
    status = WriteStore(volume->Store, 0, Buffer, ByteOffset, Length, IoStatus);
    IoStatus->Status = status;
    if (!NT_SUCCESS(status)) IoStatus->Information = 0;
    AddSplitCounterSlot(&volume->IoInFlight, slot, -1);
    LeaveBusDisk(volume);
    // Unlike the read, the write also returns its status.
    return status;
}

NTSTATUS BusQueryCallback(ULONGLONG EngineContext, ULONG QueryCode, PVOID Reply) {
    if (!EngineContext) return STATUS_INVALID_PARAMETER;
    VolumeObject* volume = EnterBusDisk(EngineContext);
    if (!volume) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = STATUS_SUCCESS;
    // Only the two codes that write a reply need one; any other code with a null Reply still
    // reaches STATUS_INVALID_INFO_CLASS.
    if (!Reply && (QueryCode == DISKBUS_QUERY_MOUNT_INFO || QueryCode == DISKBUS_QUERY_CAN_REMOVE)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (QueryCode == DISKBUS_QUERY_MOUNT_INFO) {
        DISKBUS_MOUNT_INFO info{};
        info.DriveLetter = volume->DriveLetter;
        RtlCopyMemory(info.AdditionalLetters, volume->AdditionalLetters, sizeof(info.AdditionalLetters));
        info.AdditionalLetterCount = volume->AdditionalLetterCount;
        info.Linked = VolumeHasFlags(volume, VOLUME_FLAG_LINKED) ? 1 : 0;
        RtlCopyMemory(Reply, &info, sizeof(info));
    } else if (QueryCode == DISKBUS_QUERY_CAN_REMOVE) {
        DISKBUS_CAN_REMOVE_INFO info{};
        KIRQL irql;
        // PagingFileCount is read under the volume's spin lock; removal is allowed only with no
        // paging file, so a count of 1 gives CanRemove 0.
        KeAcquireSpinLock(&volume->SpinLock, &irql);
        info.PagingFileCount = volume->PagingFileCount;
        KeReleaseSpinLock(&volume->SpinLock, irql);
        info.CanRemove = info.PagingFileCount == 0 ? 1 : 0;
        RtlCopyMemory(Reply, &info, sizeof(info));
    } else {
        status = STATUS_INVALID_INFO_CLASS;
    }
    LeaveBusDisk(volume);
    return status;
}
