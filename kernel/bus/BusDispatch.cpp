// Dispatch by device kind: the control device, the bus device and the child disks.
#include "BusDispatch.h"

#include "BusDevice.h"
#include "ChildDisks.h"
#include "ControlRequests.h"

namespace {

// Every device this driver dispatches for is one of these three kinds.
enum class Kind { Control, Bus, Child };

// A null kind record counts as the control device. This covers devices of other drivers and
// headers without a record too. Any record that is not KIND_BUS is treated as a child.
Kind KindOf(PDEVICE_OBJECT Device) {
    KindRecordHead* head = KindRecordOf(Device);
    if (!head) return Kind::Control;
    return head->Kind == KIND_BUS ? Kind::Bus : Kind::Child;
}

// Casts without checking the kind; each caller checks for Kind::Bus first.
BusRecord* BusOf(PDEVICE_OBJECT Device) { return reinterpret_cast<BusRecord*>(KindRecordOf(Device)); }

// Completes with whatever status the request already holds, leaving Information untouched.
NTSTATUS CompleteWithCurrentStatus(PIRP Irp) {
    NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT Device, PIRP Irp) {
    if (KindOf(Device) == Kind::Child) return ChildCreate(Device, Irp);
    // Opens of the control device and of the bus device succeed with FILE_OPENED.
    return CompleteBusRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
}

// Close and cleanup succeed for every kind without further work.
NTSTATUS DispatchCloseCleanup(PDEVICE_OBJECT, PIRP Irp) { return CompleteBusRequest(Irp, STATUS_SUCCESS, 0); }

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT Device, PIRP Irp) {
    switch (KindOf(Device)) {
    case Kind::Control: return ControlDeviceInternalControl(Device, Irp);
    case Kind::Child: return ChildScsi(Device, Irp);
    // The bus device takes no internal device control requests.
    default: return CompleteBusRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Routes to the child routine, or refuses the request with STATUS_INVALID_DEVICE_REQUEST for the
// control and bus devices.
NTSTATUS DispatchChildOnly(PDEVICE_OBJECT Device, PIRP Irp, NTSTATUS (*Routine)(PDEVICE_OBJECT, PIRP)) {
    if (KindOf(Device) != Kind::Child) return CompleteBusRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return Routine(Device, Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT Device, PIRP Irp) {
    return DispatchChildOnly(Device, Irp, ChildDeviceControl);
}
NTSTATUS DispatchRead(PDEVICE_OBJECT Device, PIRP Irp) { return DispatchChildOnly(Device, Irp, ChildRead); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT Device, PIRP Irp) { return DispatchChildOnly(Device, Irp, ChildWrite); }
NTSTATUS DispatchFlush(PDEVICE_OBJECT Device, PIRP Irp) { return DispatchChildOnly(Device, Irp, ChildFlush); }

NTSTATUS DispatchPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    switch (KindOf(Device)) {
    case Kind::Bus: return BusPnp(BusOf(Device), Irp);
    case Kind::Child: return ChildPnp(Device, Irp);
    default: return CompleteBusRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT Device, PIRP Irp) {
    switch (KindOf(Device)) {
    case Kind::Bus: return BusPower(BusOf(Device), Irp);
    case Kind::Child: return ChildPower(Device, Irp);
    // The control device completes power requests with their current status.
    default: return CompleteWithCurrentStatus(Irp);
    }
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT Device, PIRP Irp) {
    // Only the bus passes system control down; other devices complete it with its current status.
    if (KindOf(Device) == Kind::Bus) return BusPassDown(BusOf(Device), Irp);
    return CompleteWithCurrentStatus(Irp);
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT Device, PIRP Irp) {
    // Only the bus notifies children; shutdown on other devices simply succeeds.
    if (KindOf(Device) == Kind::Bus) return BusShutdown(BusOf(Device), Irp);
    return CompleteBusRequest(Irp, STATUS_SUCCESS, 0);
}

} // namespace

// Fills twelve major functions; every entry not named here is left as it was.
VOID InstallBusDispatch(PDRIVER_OBJECT Driver) {
    Driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    Driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCloseCleanup;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCloseCleanup;
    Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    Driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    Driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    Driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    Driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    Driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    Driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    Driver->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
}
