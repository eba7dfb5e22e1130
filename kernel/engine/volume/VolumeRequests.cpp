// Create, close and queueing of the requests sent to a volume device; eject and paging-file usage.
#include "ClientEvents.h"
#include "EngineState.h"
#include "IrpQueue.h"
#include "VolumeDevice.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"
#include "VolumeOpenCheck.h"
#include "VolumeParts.h"

namespace {

NTSTATUS OpenVolume(VolumeObject* Volume, PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (VolumeHasFlags(Volume, VOLUME_FLAG_FORCED_OFFLINE)) return STATUS_INVALID_DEVICE_STATE;
    if (Irp->RequestorMode == UserMode && (Volume->SessionLocal || !VolumeHasFlags(Volume, VOLUME_FLAG_LINKED))) {
        NTSTATUS status = CheckVolumeOpener(Volume, Stack->Parameters.Create.SecurityContext);
        if (!NT_SUCCESS(status)) return status;
    }
    InterlockedIncrement(&Volume->OpenCount);
    Irp->IoStatus.Information = FILE_OPENED;
    return STATUS_SUCCESS;
}

// A close always passes, forced offline or not: the open count must fall to zero for the volume to go.
// The state is read before the count drops, because once it is zero housekeeping may destroy the volume.
NTSTATUS CloseVolume(VolumeObject* Volume, PIRP Irp) {
    Irp->IoStatus.Information = 0;
    BOOLEAN offline =
        !VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE | VOLUME_FLAG_RELEASED) && !VolumeQueueHoldsRequests(Volume);
    if (InterlockedDecrement(&Volume->OpenCount) == 0 && offline)
        KeSetEvent(&HousekeepingEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS QueueVolumeRequest(VolumeObject* Volume, PDEVICE_OBJECT Device, PIRP Irp) {
    if (VolumeHasFlags(Volume, VOLUME_FLAG_FORCED_OFFLINE)) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = QueueIrp(Volume->Queue, Irp, Device);
    if (!NT_SUCCESS(status)) return status;
    KeSetEvent(&Volume->WakeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

} // namespace

NTSTATUS DispatchVolumeRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!DeviceObject || !Irp) return STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    VolumeObject* volume = nullptr;
    ULONG slot;
    NTSTATUS status = EnterVolumeDevice(DeviceObject, &volume, &slot);
    if (status == STATUS_INVALID_PARAMETER) return STATUS_INVALID_DEVICE_STATE;
    // The volume is destroyed: a handle opened in a race with its end closes as usual, all else is refused.
    if (!NT_SUCCESS(status)) {
        BOOLEAN closing = stack->MajorFunction == IRP_MJ_CLOSE || stack->MajorFunction == IRP_MJ_CLEANUP;
        return closing ? STATUS_SUCCESS : status;
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: status = OpenVolume(volume, Irp, stack); break;
    case IRP_MJ_CLOSE: status = CloseVolume(volume, Irp); break;
    case IRP_MJ_CLEANUP: status = STATUS_SUCCESS; break;
    default: status = QueueVolumeRequest(volume, DeviceObject, Irp); break;
    }
    LeaveVolumeDevice(DeviceObject, slot);
    return status;
}

NTSTATUS EjectVolume(VolumeObject* Volume) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    SetVolumeFlags(Volume, VOLUME_FLAG_EJECT_REQUESTED);
    NotifyClients(Volume->Handle, MEMV_EVENT_EJECT_REQUEST, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS SetPagingFileUsage(VolumeObject* Volume, BOOLEAN InPath) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    LONG flags = ReadVolumeFlags(Volume);
    // A bus disk's device and its power flags are the bus's.
    PDEVICE_OBJECT device = (flags & VOLUME_FLAG_DISK_MODE) ? nullptr : Volume->Device;
    if (InPath) {
        if (flags & VOLUME_FLAG_READ_ONLY)
            status = STATUS_MEDIA_WRITE_PROTECTED;
        else if ((flags & VOLUME_FLAG_REMOVABLE) || !(flags & VOLUME_FLAG_ONLINE))
            status = STATUS_INVALID_DEVICE_STATE;
        else if (++Volume->PagingFileCount == 1 && device) {
            Volume->PagableCleared = (device->Flags & DO_POWER_PAGABLE) != 0;
            device->Flags &= ~DO_POWER_PAGABLE;
        }
    } else {
        if (Volume->PagingFileCount == 0)
            status = STATUS_INVALID_DEVICE_STATE;
        else if (--Volume->PagingFileCount == 0 && device && Volume->PagableCleared) {
            // The flag comes back only to a device that had it: the engine's volume devices start without.
            device->Flags |= DO_POWER_PAGABLE;
            Volume->PagableCleared = FALSE;
        }
    }
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return status;
}
