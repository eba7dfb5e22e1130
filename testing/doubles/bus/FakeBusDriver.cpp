// A stand-in for the disk bus: creates "\Device\QuillbarrowDisk", answers the engine's registration as
// the test chose, and makes and removes child disks (FakeBusChildren.cpp).
#include "FakeBusChildren.h"

namespace {

// The test's chosen answer to IOCTL_DISKBUS_REGISTER_ENGINE. DriverEntry zeroes it, so
// FAKEBUS_ACCEPT (0) holds until IOCTL_FAKEBUS_SET_ANSWER replaces it.
FakeBusAnswer g_Answer;
// The record of the engine's registrations, handed back whole by IOCTL_FAKEBUS_GET_REGISTRATION.
FakeBusRegistration g_Registration;

// Create, close and cleanup on a child or partition device go to the children's code. On the
// control device they simply succeed.
NTSTATUS OpenClose(PDEVICE_OBJECT Device, PIRP Irp) {
    NTSTATUS status;
    if (DispatchChildRequest(Device, Irp, &status)) return status;
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// Read, write and flush are served only by child and partition devices. The control device refuses
// them.
NTSTATUS ChildOnly(PDEVICE_OBJECT Device, PIRP Irp) {
    NTSTATUS status;
    if (DispatchChildRequest(Device, Irp, &status)) return status;
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Does not consult DispatchChildRequest. Whichever device receives an internal control, disk
// creation and removal go to the children's code, and registration is handled here.
NTSTATUS InternalControl(PDEVICE_OBJECT, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DISKBUS_CREATE_DISK: return CreateChild(Irp, stack);
    case IOCTL_DISKBUS_REMOVE_DISK: return RemoveChild(Irp, stack);
    case IOCTL_DISKBUS_REGISTER_ENGINE: break;
    default: return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // Every registration is counted and its input kept, whatever the answer mode. An input longer
    // than Callbacks is cut to its 40 bytes, while InputLength still shows the full size.
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    g_Registration.Count++;
    g_Registration.InputLength = length;
    // With no input the system buffer can be null. Count and InputLength still change, but
    // Callbacks keeps the bytes of an earlier registration.
    if (Irp->AssociatedIrp.SystemBuffer) {
        RtlCopyMemory(g_Registration.Callbacks, Irp->AssociatedIrp.SystemBuffer,
                      length < sizeof(g_Registration.Callbacks) ? length : sizeof(g_Registration.Callbacks));
    }
    // Only FAKEBUS_ACCEPT, or a mode with no case, goes on to adopt the callbacks. The other modes
    // answer without touching g_Engine, so the callbacks of an earlier accepted registration stay
    // in place.
    switch (g_Answer.Mode) {
    case FAKEBUS_ANSWER_DATA: return Complete(Irp, STATUS_SUCCESS, 4);
    case FAKEBUS_FAIL: return Complete(Irp, g_Answer.Status, 0);
    default: break;
    }
    // The callbacks are adopted only when the input is exactly their record's size. A shorter or
    // longer input still succeeds but leaves g_Engine unchanged.
    if (length == sizeof(g_Engine)) RtlCopyMemory(&g_Engine, Irp->AssociatedIrp.SystemBuffer, sizeof(g_Engine));
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS Control(PDEVICE_OBJECT Device, PIRP Irp) {
    NTSTATUS childStatus;
    // Controls sent to child or partition devices are handled first. Only the control device
    // reaches the test's controls below.
    if (DispatchChildRequest(Device, Irp, &childStatus)) return childStatus;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_FAKEBUS_SET_ANSWER:
        // Each exchange needs the exact record size. Any other length breaks out to
        // STATUS_INVALID_DEVICE_REQUEST.
        if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(FakeBusAnswer)) break;
        RtlCopyMemory(&g_Answer, buffer, sizeof(g_Answer));
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IOCTL_FAKEBUS_GET_REGISTRATION:
        if (stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(FakeBusRegistration)) break;
        RtlCopyMemory(buffer, &g_Registration, sizeof(g_Registration));
        return Complete(Irp, STATUS_SUCCESS, sizeof(g_Registration));
    case IOCTL_FAKEBUS_SET_DISK_OPTIONS:
        if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(FakeBusDiskOptions)) break;
        RtlCopyMemory(&g_DiskOptions, buffer, sizeof(g_DiskOptions));
        return Complete(Irp, STATUS_SUCCESS, 0);
    case IOCTL_FAKEBUS_GET_DISKS:
        if (stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(FakeBusDisks)) break;
        // DescribeChildren fills the buffered output in place. Information is the whole record, so
        // all of it is copied back to the caller.
        DescribeChildren(static_cast<FakeBusDisks*>(buffer));
        return Complete(Irp, STATUS_SUCCESS, sizeof(FakeBusDisks));
    case IOCTL_FAKEBUS_RELEASE_ARRIVALS: ReleaseArrivals(); return Complete(Irp, STATUS_SUCCESS, 0);
    case IOCTL_FAKEBUS_ANNOUNCE_BUS: {
        UNICODE_STRING link{};
        // The interface is registered on the control device itself and then enabled. The link name
        // allocated by registration is freed once its state is set, whether or not enabling
        // succeeded.
        NTSTATUS status = IoRegisterDeviceInterface(Device, &GUID_DEVINTERFACE_DISKBUS, nullptr, &link);
        if (NT_SUCCESS(status)) {
            status = IoSetDeviceInterfaceState(&link, TRUE);
            RtlFreeUnicodeString(&link);
        }
        return Complete(Irp, status, 0);
    }
    default: break;
    }
    return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

} // namespace

// The answer and registration record are reset, and the children initialized, before the control
// device exists. If creating the device fails, loading fails with that status. Clearing
// DO_DEVICE_INITIALIZING last lets the device be opened only once every dispatch routine is in
// place.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING) {
    g_Answer = {};
    g_Registration = {};
    InitializeChildren(Driver);
    UNICODE_STRING name = RTL_CONSTANT_STRING(DISKBUS_CONTROL_DEVICE_NAME);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Driver->MajorFunction[IRP_MJ_CREATE] = OpenClose;
    Driver->MajorFunction[IRP_MJ_CLOSE] = OpenClose;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = OpenClose;
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControl;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    Driver->MajorFunction[IRP_MJ_READ] = ChildOnly;
    Driver->MajorFunction[IRP_MJ_WRITE] = ChildOnly;
    Driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = ChildOnly;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
