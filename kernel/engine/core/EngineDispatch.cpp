// The dispatch routines and the control device's request dispatcher.
#include "EngineDispatch.h"

#include "ControlHandlers.h"
#include "ControlRequestChecks.h"
#include "EngineState.h"
#include "ShutdownSave.h"
#include "VolumeEntry.h"
#include "VolumeLifecycle.h"

namespace {

// Sets the final status and byte count, completes the IRP with no priority boost and returns
// Status, so each dispatch routine can end in one return; the IRP must not be touched after this
// call.
NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Create, close and device controls of a volume device: a pending request belongs to the volume's worker.
NTSTATUS PassToVolume(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Cleared first so that a volume handler that sets no length completes with zero; the
    // completion below reuses whatever Information the handler left.
    Irp->IoStatus.Information = 0;
    NTSTATUS status = DispatchVolumeRequest(DeviceObject, Irp);
    // A pending IRP now belongs to the volume's worker, which completes it later; completing it
    // here as well would complete it twice.
    if (status == STATUS_PENDING) return status;
    return CompleteWith(Irp, status, Irp->IoStatus.Information);
}

// A null device never matches, so a null ControlDevice cannot make a null device look like the
// control device.
BOOLEAN IsControlDevice(PDEVICE_OBJECT DeviceObject) { return DeviceObject && DeviceObject == ControlDevice; }

// Paging-file usage notifications of a volume; everything else of IRP_MJ_PNP is refused.
NTSTATUS HandleVolumePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Only the paging usage notification is served; any other minor code, or another usage type
    // such as hibernation or dump, fails with STATUS_INVALID_DEVICE_REQUEST.
    if (stack->MinorFunction != IRP_MN_DEVICE_USAGE_NOTIFICATION ||
        stack->Parameters.UsageNotification.Type != DeviceUsageTypePaging) {
        return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // A device with no live volume behind it fails the same way; the reference keeps the volume
    // alive across SetPagingFileUsage and is dropped before completion.
    VolumeObject* volume = ReferenceVolumeByDevice(DeviceObject);
    if (!volume) return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // InPath is TRUE when a paging file is being put on the volume and FALSE when it is taken off.
    NTSTATUS status = SetPagingFileUsage(volume, stack->Parameters.UsageNotification.InPath);
    DereferenceVolume(volume);
    return CompleteWith(Irp, status, 0);
}

} // namespace

// Copies the buffered request's fields into one ControlRequest, so the checks and the handler work
// on that record instead of the IRP's stack location.
NTSTATUS DispatchControlIoctl(PDEVICE_OBJECT, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ControlRequest request{};
    request.Irp = Irp;
    request.ControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    request.SystemBuffer = Irp->AssociatedIrp.SystemBuffer;
    request.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.RequestorMode = Irp->RequestorMode;
    // The table lookup on the next line runs only when CheckControlRequest accepts this index and
    // the request, so those checks guard the handler call.
    ULONG index = MEMV_CONTROL_CODE_INDEX(request.ControlCode);
    NTSTATUS status = CheckControlRequest(index, &request);
    if (NT_SUCCESS(status)) status = ControlHandlerTable[index](&request);
    // A failed request returns no data; a size probe's success carries the needed length.
    return CompleteWith(Irp, status, NT_ERROR(status) ? 0 : request.Information);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Opening the control device needs no state: it succeeds at once, with FILE_OPENED as the
    // Information.
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_SUCCESS, FILE_OPENED);
    return PassToVolume(DeviceObject, Irp);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_SUCCESS, 0);
    return PassToVolume(DeviceObject, Irp);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_SUCCESS, 0);
    return PassToVolume(DeviceObject, Irp);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The control device carries no data, so reads and writes on it are refused.
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return HandleVolumeReadIrp(DeviceObject, Irp);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return HandleVolumeWriteIrp(DeviceObject, Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // On the control device a device control goes through the ioctl protocol; on a volume it goes
    // to the volume like create and close.
    if (IsControlDevice(DeviceObject)) return DispatchControlIoctl(DeviceObject, Irp);
    return PassToVolume(DeviceObject, Irp);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The control device never registers for shutdown; volume devices save their image.
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_SUCCESS, 0);
    return SaveVolumeAtShutdown(DeviceObject, Irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // The control device answers no PnP request.
    if (IsControlDevice(DeviceObject)) return CompleteWith(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return HandleVolumePnp(DeviceObject, Irp);
}

// StartEngine calls this only after every step that can fail, so until then requests, even to the
// control device created earlier, get the I/O manager's default handling rather than these
// routines.
VOID SetEngineDispatchTable(PDRIVER_OBJECT Driver) {
    Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    Driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    Driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    Driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
}
