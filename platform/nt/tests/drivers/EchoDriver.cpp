// A small test driver: one named device with a link, answering buffered device controls.
#include "EchoControl.h"

namespace {

// Holds the one device, kept so that Unload can delete it.
PDEVICE_OBJECT g_Device;
WORK_QUEUE_ITEM g_Work;
// Holds the one request waiting for the work item; CompletePending empties this slot before
// completing the request.
PIRP g_PendingIrp;

// Reverses the first InputBufferLength bytes of the system buffer in place, swapping from both
// ends, and returns the smaller of the input and output lengths as the byte count. For example,
// input "abc" with 8 output bytes becomes "cba" and returns 3; with 2 output bytes it returns 2,
// so the caller receives "cb".
ULONG Reverse(PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG n = in < out ? in : out;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    for (ULONG i = 0; i < in / 2; i++) {
        UCHAR c = buffer[i];
        buffer[i] = buffer[in - 1 - i];
        buffer[in - 1 - i] = c;
    }
    return n;
}

// Runs on the delayed work queue. It takes the IRP out of g_PendingIrp before completing it, so
// the slot is free by the time the completion is seen.
VOID CompletePending(PVOID) {
    PIRP irp = g_PendingIrp;
    g_PendingIrp = nullptr;
    irp->IoStatus.Information = Reverse(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP Irp) { return Complete(Irp, STATUS_SUCCESS, 0); }

// Handles each echo control code and completes the IRP inline, except for the two codes handed to
// the work item. The value returned is the status given back to the I/O manager, which differs
// from the IRP's final status for the pending codes.
NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_ECHO_REVERSE: return Complete(Irp, STATUS_SUCCESS, Reverse(Irp));
    case IOCTL_ECHO_REVERSE_PENDING:
    case IOCTL_ECHO_REVERSE_PENDING_UNMARKED:
        // The marked and unmarked pending codes share one path and differ only in whether
        // IoMarkIrpPending is called.
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_ECHO_REVERSE_PENDING) IoMarkIrpPending(Irp);
        g_PendingIrp = Irp;
        // The work item is initialized again before each queueing, bound to CompletePending with
        // no context.
        ExInitializeWorkItem(&g_Work, CompletePending, nullptr);
        ExQueueWorkItem(&g_Work, DelayedWorkQueue);
        return STATUS_PENDING;
    case IOCTL_ECHO_REVERSE_PENDING_INLINE:
        IoMarkIrpPending(Irp);
        // The IRP is completed before STATUS_PENDING is returned; the earlier mark makes that
        // answer match the completion.
        Complete(Irp, STATUS_SUCCESS, Reverse(Irp));
        return STATUS_PENDING;
    // Reports one byte more than the output buffer can hold.
    case IOCTL_ECHO_OVERSTATE: return Complete(Irp, STATUS_SUCCESS, out + 1);
    case IOCTL_ECHO_SCRIBBLE:
        // Fills the larger of the two lengths, which is the size of the buffered system buffer,
        // then reports 0 bytes.
        if (Irp->AssociatedIrp.SystemBuffer) RtlFillMemory(Irp->AssociatedIrp.SystemBuffer, in > out ? in : out, 0xEE);
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IOCTL_ECHO_WRITE_ONLY: return Complete(Irp, STATUS_SUCCESS, 0);
    default: return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Deletes the link before the device, the reverse of the order in which DriverEntry creates them.
VOID Unload(PDRIVER_OBJECT) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(ECHO_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_Device);
}

} // namespace

// Creates the device and then its link, deleting the device again if the link fails. It installs
// the dispatch routines and clears DO_DEVICE_INITIALIZING last, so the device accepts opens only
// once it is fully set up.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(ECHO_DEVICE_NAME);
    UNICODE_STRING link = RTL_CONSTANT_STRING(ECHO_LINK_NAME);
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_Device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_Device);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    DriverObject->DriverUnload = Unload;
    g_Device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
