// The synchronous device-control sender and the storage device number query.
#include "DeviceIoctl.h"

#include "TaggedReference.h"

// Signals the waiting sender only when the driver returned pending. The CurrentLocation check
// keeps IoMarkIrpPending from marking a stack location past the IRP's last one.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(Device);
    if (Irp->PendingReturned) {
        if (Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    }
    // The sender keeps the IRP and finishes it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendDeviceIoctl(PDEVICE_OBJECT Device, ULONG Flags, ULONG ControlCode, PVOID InputBuffer, ULONG InputLength,
                         PVOID OutputBuffer, ULONG OutputLength, PULONG ReturnedLength) {
    // Checked before anything is referenced or built: a NULL device never reaches the stack walk.
    if (!Device || (InputLength && !InputBuffer) || (OutputLength && !OutputBuffer)) return STATUS_INVALID_PARAMETER;
    // The one flag chooses both the target and the internal-control argument of
    // IoBuildDeviceIoControlRequest.
    BOOLEAN internal = (Flags & DEVICE_IOCTL_INTERNAL) ? TRUE : FALSE;
    // The top of the stack comes with a reference, released at 28 or 40. An internal request goes
    // straight to Device and takes no reference.
    PDEVICE_OBJECT target = internal ? Device : IoGetAttachedDeviceReference(Device);
    if (!target) return STATUS_INVALID_DEVICE_STATE;
    IO_STATUS_BLOCK iosb{};
    // No event is passed here. The completion routine signals the caller's own KEVENT instead, so
    // the IRP stays with the sender.
    PIRP irp = IoBuildDeviceIoControlRequest(ControlCode, target, InputBuffer, InputLength, OutputBuffer, OutputLength,
                                             internal, nullptr, &iosb);
    if (!irp) {
        if (!internal) DereferenceObjectTagged(target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Success, error and cancel all reach the routine, so the sender gets the IRP back in every
    // case.
    IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(target, irp);
    // Waiting only on STATUS_PENDING matches the completion routine, which signals only when
    // PendingReturned is set.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Status and Information are read from the IRP while the sender still owns it, before it is
    // completed and freed.
    status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    // Completing once more lets the I/O manager copy buffered output back and free the IRP.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    if (!internal) DereferenceObjectTagged(target);
    // On failure the caller's length stays as it was; GetStorageDeviceNumber's returned stays 0.
    if (NT_SUCCESS(status) && ReturnedLength) *ReturnedLength = (ULONG)information;
    return status;
}

NTSTATUS GetStorageDeviceNumber(PDEVICE_OBJECT Device, PSTORAGE_DEVICE_NUMBER Number) {
    if (!Device || !Number) return STATUS_INVALID_PARAMETER;
    // Floppy devices are refused before any request is built.
    if (Device->Characteristics & FILE_FLOPPY_DISKETTE) return STATUS_BAD_DEVICE_TYPE;
    STORAGE_DEVICE_NUMBER answer{};
    ULONG returned = 0;
    NTSTATUS status =
        SendDeviceIoctl(Device, 0, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &answer, sizeof(answer), &returned);
    if (!NT_SUCCESS(status)) return status;
    // Only an answer of exactly sizeof(STORAGE_DEVICE_NUMBER) is copied out; a shorter one leaves
    // Number untouched.
    if (returned != sizeof(answer)) return STATUS_DEVICE_DATA_ERROR;
    *Number = answer;
    return status;
}
