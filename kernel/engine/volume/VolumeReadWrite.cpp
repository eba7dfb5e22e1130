// The read and write services of volume devices.
#include "VolumeReadWrite.h"

#include "StoreIo.h"
#include "VolumeDevice.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"

namespace {

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The request's data buffer in system space.
PVOID RequestBuffer(PIRP Irp) {
    if (!Irp->MdlAddress) return nullptr;
    return MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority | MdlMappingNoExecute);
}

// Whether the device's volume may still serve reads and writes; else the status to complete with.
NTSTATUS ServingVolume(VolumeObject* Volume) {
    if (!Volume->Store) return STATUS_INVALID_PARAMETER;
    if (VolumeHasFlags(Volume, VOLUME_FLAG_FORCED_OFFLINE)) return STATUS_INVALID_DEVICE_STATE;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HandleReadIrp(VolumeStore* Store, PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (!Store) return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    PVOID buffer = RequestBuffer(Irp);
    if (!buffer) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ReadStore(Store, buffer, static_cast<ULONGLONG>(Stack->Parameters.Read.ByteOffset.QuadPart),
                                Stack->Parameters.Read.Length, &iosb);
    return Complete(Irp, status, NT_SUCCESS(status) ? iosb.Information : 0);
}

NTSTATUS HandleWriteIrp(VolumeStore* Store, PDEVICE_OBJECT Device, PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (!Store) return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    PVOID buffer = RequestBuffer(Irp);
    if (!buffer) return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    if (Device->Characteristics & FILE_READ_ONLY_DEVICE) return Complete(Irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = WriteStore(Store, 0, buffer, static_cast<ULONGLONG>(Stack->Parameters.Write.ByteOffset.QuadPart),
                                 Stack->Parameters.Write.Length, &iosb);
    return Complete(Irp, status, NT_SUCCESS(status) ? iosb.Information : 0);
}

// Serves one read or write, counted in on the device (the volume is not destroyed under it) and in the
// volume's IoInFlight for its whole run (housekeeping does not release the volume under it). A device
// whose volume is gone answers STATUS_DEVICE_DOES_NOT_EXIST.
template <typename Service>
NTSTATUS ServeCounted(PDEVICE_OBJECT DeviceObject, PIRP Irp, Service service) {
    VolumeObject* volume = nullptr;
    ULONG slot; // the processor slot of both counts
    NTSTATUS status = EnterVolumeDevice(DeviceObject, &volume, &slot);
    if (!NT_SUCCESS(status)) return Complete(Irp, status, 0);
    AddSplitCounterSlot(&volume->IoInFlight, slot, 1);
    status = ServingVolume(volume);
    status = NT_SUCCESS(status) ? service(volume, IoGetCurrentIrpStackLocation(Irp)) : Complete(Irp, status, 0);
    AddSplitCounterSlot(&volume->IoInFlight, slot, -1);
    LeaveVolumeDevice(DeviceObject, slot);
    return status;
}

NTSTATUS HandleVolumeReadIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return ServeCounted(DeviceObject, Irp, [&](VolumeObject* volume, PIO_STACK_LOCATION stack) {
        return HandleReadIrp(volume->Store, Irp, stack);
    });
}

NTSTATUS HandleVolumeWriteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return ServeCounted(DeviceObject, Irp, [&](VolumeObject* volume, PIO_STACK_LOCATION stack) {
        return HandleWriteIrp(volume->Store, DeviceObject, Irp, stack);
    });
}
