// A child disk's PnP requests (its state machine and identity) and its power requests. Every PnP request
// is completed here; nothing is passed on.
#include "ChildDisks.h"

#include "DeviceRelations.h"
#include "EngineCalls.h"

#include <ntstrsafe.h>

namespace {

struct PnpAnswer {
    NTSTATUS Status;
    ULONG_PTR Information;
};

// Stores the old state before the new one, so a cancel request can restore it through
// PreviousState.
VOID EnterState(ChildRecord* Child, UCHAR State) {
    Child->Head.PreviousState = Child->Head.State;
    Child->Head.State = State;
}

BOOLEAN IsMissing(const ChildRecord* Child) { return ChildHasFlags(Child, CHILD_MISSING); }

// A copy of the text and its NUL in a block of exactly that size; with Multi a second NUL closes the list.
PnpAnswer StringAnswer(PCWSTR Text, ULONG Characters, BOOLEAN Multi) {
    // The NUL and, for a list, its second NUL are counted in the block's size. For example,
    // "GenDisk" with Multi gives (7 + 2) * 2 = 18 bytes.
    ULONG bytes = (Characters + (Multi ? 2 : 1)) * sizeof(WCHAR);
    auto* block = static_cast<PWCHAR>(PoolAllocateRoutine(bytes, TAG_BUS_ANSWER, PagedPool));
    // A failed allocation answers insufficient resources with information 0, so no block reaches
    // the request.
    if (!block) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    RtlCopyMemory(block, Text, Characters * sizeof(WCHAR));
    block[Characters] = 0;
    if (Multi) block[Characters + 1] = 0;
    return {STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(block)};
}

ULONG TextLength(PCWSTR Text) {
    ULONG n = 0;
    while (Text[n]) n++;
    return n;
}

// BufferBytes limits the printed text to that many bytes of the 26-character stack buffer. A print
// that fails, such as one that would be cut short, answers STATUS_INVALID_PARAMETER instead of a
// partial ID.
PnpAnswer FormattedId(USHORT BufferBytes, PCWSTR Format, ULONG Number) {
    WCHAR buffer[26];
    UNICODE_STRING text{0, BufferBytes, buffer};
    if (!NT_SUCCESS(RtlUnicodeStringPrintf(&text, Format, Number))) return {STATUS_INVALID_PARAMETER, 0};
    // Length comes back in bytes and is turned into characters here. StringAnswer copies them into
    // a pool block, so the stack buffer does not outlive the call.
    return StringAnswer(buffer, text.Length / sizeof(WCHAR), FALSE);
}

// Id types the child does not answer leave the request as it came: a driver above may have answered it.
PnpAnswer QueryId(ChildRecord* Child, PIO_STACK_LOCATION Stack, NTSTATUS Current, ULONG_PTR Information) {
    switch (Stack->Parameters.QueryId.IdType) {
    // The device ID is the prefix plus the child number as eight hex digits. For example,
    // ChildNumber 0x1A gives MEMD\0000001A: 13 characters, or 26 bytes, within the 36-byte limit.
    case BusQueryDeviceID: return FormattedId(36, u"MEMD\\%08X", Child->ChildNumber);
    case BusQueryInstanceID: return FormattedId(52, u"5&101d9493&0&6&%u", Child->ChildNumber);
    // Hardware and compatible IDs are multi-strings: one ID followed by two NULs.
    case BusQueryHardwareIDs: return StringAnswer(u"MEMD\\Disk", 9, TRUE);
    case BusQueryCompatibleIDs: return StringAnswer(u"GenDisk", 7, TRUE);
    default: return {Current, Information};
    }
}

PnpAnswer QueryText(PIO_STACK_LOCATION Stack, NTSTATUS Current) {
    PCWSTR text = nullptr;
    switch (Stack->Parameters.QueryDeviceText.DeviceTextType) {
    case DeviceTextDescription: text = u"Quillbarrow Virtual Disk"; break;
    case DeviceTextLocationInformation: text = u"Quillbarrow Virtual Bus"; break;
    // Other text types keep the status already in the request, with information 0.
    default: return {Current, 0};
    }
    return StringAnswer(text, TextLength(text), FALSE);
}

// The block is returned through the request's information, the same way as the string answers.
PnpAnswer QueryBusInformation() {
    auto* info =
        static_cast<PPNP_BUS_INFORMATION>(PoolAllocateRoutine(sizeof(PNP_BUS_INFORMATION), TAG_BUS_ANSWER, PagedPool));
    if (!info) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    info->BusTypeGuid = GUID_DEVINTERFACE_DISKBUS;
    info->LegacyBusType = PNPBus;
    info->BusNumber = 0;
    return {STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info)};
}

PnpAnswer QueryCapabilities(ChildRecord* Child, PIO_STACK_LOCATION Stack) {
    PDEVICE_CAPABILITIES caps = Stack->Parameters.DeviceCapabilities.Capabilities;
    // Nothing is written when the structure is missing, is not version 1, or is smaller than this
    // driver's DEVICE_CAPABILITIES.
    if (!caps || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) return {STATUS_UNSUCCESSFUL, 0};
    ULONG flags = Child->DiskFlags;
    BOOLEAN removable = (flags & DISKBUS_DISK_REMOVABLE) != 0;
    caps->UniqueID = 1;
    caps->HardwareDisabled = 0;
    // Every system power state maps to D0.
    for (ULONG i = 0; i < PowerSystemMaximum; i++) caps->DeviceState[i] = PowerDeviceD0;
    caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
    // The single removable flag sets all four of these capabilities together.
    caps->Removable = caps->LockSupported = caps->EjectSupported = caps->WarmEjectSupported = removable;
    caps->RawDeviceOK = (flags & DISKBUS_DISK_RAW_DEVICE_OK) != 0;
    caps->NoDisplayInUI = (flags & DISKBUS_DISK_HIDDEN) != 0;
    caps->SilentInstall = (flags & DISKBUS_DISK_SILENT_INSTALL) != 0;
    caps->SurpriseRemovalOK = (flags & DISKBUS_DISK_SURPRISE_REMOVAL_OK) != 0;
    return {STATUS_SUCCESS, 0};
}

PnpAnswer QueryDeviceState(ChildRecord* Child) {
    PNP_DEVICE_STATE state = 0;
    if (IsMissing(Child)) state |= PNP_DEVICE_REMOVED;
    if (Child->DiskFlags & DISKBUS_DISK_HIDDEN) state |= PNP_DEVICE_DONT_DISPLAY_IN_UI;
    // A child still present is reported as not disableable while the engine refuses its removal. A
    // missing child skips the engine.
    if (!IsMissing(Child) && !NT_SUCCESS(AskEngineCanRemove(Child))) state |= PNP_DEVICE_NOT_DISABLEABLE;
    return {STATUS_SUCCESS, state};
}

// Query-stop and query-remove: accepted when the engine allows the volume to go.
NTSTATUS AcceptQuery(ChildRecord* Child, UCHAR PendingState) {
    // A missing child is accepted without asking the engine. A refusal leaves the state unchanged.
    NTSTATUS status = IsMissing(Child) ? STATUS_SUCCESS : AskEngineCanRemove(Child);
    if (NT_SUCCESS(status)) EnterState(Child, PendingState);
    return status;
}

// Only the target relation is answered. Other relation types keep the request's status and
// information as they came.
PnpAnswer TargetRelation(ChildRecord* Child, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS Current) {
    if (Stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return {Current, Irp->IoStatus.Information};
    PDEVICE_RELATIONS relations = AllocateDeviceRelations(1);
    if (!relations) return {STATUS_INSUFFICIENT_RESOURCES, Irp->IoStatus.Information};
    // Each device in a relations list carries a reference, taken here for the single entry.
    ObReferenceObject(Child->Device);
    relations->Objects[relations->Count++] = Child->Device;
    NTSTATUS status = JoinDeviceRelations(Irp, relations);
    return {status, Irp->IoStatus.Information};
}

PnpAnswer UsageNotification(ChildRecord* Child, PIO_STACK_LOCATION Stack) {
    if (IsMissing(Child)) return {STATUS_DELETE_PENDING, 0};
    // This layout is handed to the engine by address. It is valid only for the duration of the
    // NotifyEngine call.
    struct {
        UCHAR InPath;
        UCHAR Reserved[3];
        ULONG Type;
    } usage{Stack->Parameters.UsageNotification.InPath, {}, Stack->Parameters.UsageNotification.Type};
    NTSTATUS status = NotifyEngine(Child, DISKBUS_NOTIFY_USAGE, reinterpret_cast<ULONG_PTR>(&usage));
    // After an accepted usage change, the PnP manager is asked to query the device state again, so
    // the not-disableable bit is worked out anew.
    if (NT_SUCCESS(status)) IoInvalidateDeviceState(Child->Device);
    return {status, 0};
}

// The removal: a missing child is deleted once every request holding its lock has left; a child still
// enumerated (disabled, say) keeps its device and may be started again.
NTSTATUS RemoveDevice(ChildRecord* Child, PIRP Irp) {
    BusRecord* bus = Child->Bus;
    // The bus mutex is held from the Missing test to the child-table removal, so the two are one
    // step for anything else that takes it.
    KeWaitForSingleObject(&bus->Head.Mutex, Executive, KernelMode, FALSE, nullptr);
    if (!IsMissing(Child)) {
        KeReleaseMutex(&bus->Head.Mutex, FALSE);
        // This is a plain release without waiting: the device object stays and can be started
        // again.
        IoReleaseRemoveLock(&Child->RemoveLock, Irp);
        return CompleteBusRequest(Irp, STATUS_SUCCESS, 0);
    }
    // Waits until every other holder of the remove lock has released it. From here on, new
    // acquisitions fail.
    IoReleaseRemoveLockAndWait(&Child->RemoveLock, Irp);
    // The engine gate is closed and DELETED is set only after the wait, so no running request
    // still reaches the engine. Later requests are refused by the DELETED test in ChildPnp.
    CloseEngineGate(Child);
    EnterState(Child, CHILD_DELETED);
    PDEVICE_OBJECT device = Child->Device;
    TableRemove(bus->ChildTable, reinterpret_cast<ULONGLONG>(device), nullptr);
    KeReleaseMutex(&bus->Head.Mutex, FALSE);
    // The request is completed while the device object still exists. The dereference and deletion
    // follow.
    CompleteBusRequest(Irp, STATUS_SUCCESS, 0);
    ObDereferenceObject(device);
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

PnpAnswer HandlePnp(ChildRecord* Child, PIRP Irp, PIO_STACK_LOCATION Stack) {
    // The status left by drivers above is kept for minors this code does not answer.
    NTSTATUS current = Irp->IoStatus.Status;
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        EnterState(Child, CHILD_STARTED);
        // Head.Event is signalled once the state is STARTED, even for a missing child, which then
        // reports delete pending.
        KeSetEvent(&Child->Head.Event, IO_NO_INCREMENT, FALSE);
        if (IsMissing(Child)) return {STATUS_DELETE_PENDING, 0};
        return {NotifyEngine(Child, DISKBUS_NOTIFY_STARTED, 0), 0};
    case IRP_MN_QUERY_STOP_DEVICE: return {AcceptQuery(Child, CHILD_STOP_PENDING), 0};
    case IRP_MN_STOP_DEVICE:
        // A stop always succeeds. The state moves to STOPPED only when the child is present and
        // the engine accepts.
        if (!IsMissing(Child) && NT_SUCCESS(NotifyEngine(Child, DISKBUS_NOTIFY_STOPPED, 0)))
            EnterState(Child, CHILD_STOPPED);
        return {STATUS_SUCCESS, 0};
    case IRP_MN_CANCEL_STOP_DEVICE:
        // A direct assignment, not EnterState, so PreviousState keeps its value.
        if (Child->Head.State == CHILD_STOP_PENDING) Child->Head.State = Child->Head.PreviousState;
        return {STATUS_SUCCESS, 0};
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // For a missing child, query-remove succeeds and the state stays as it is.
        if (IsMissing(Child)) return {STATUS_SUCCESS, 0};
        return {AcceptQuery(Child, CHILD_REMOVE_PENDING), 0};
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // A cancel also reverses a surprise removal back to the earlier state.
        if (Child->Head.State == CHILD_REMOVE_PENDING || Child->Head.State == CHILD_SURPRISE_REMOVED)
            Child->Head.State = Child->Head.PreviousState;
        return {STATUS_SUCCESS, 0};
    case IRP_MN_SURPRISE_REMOVAL: EnterState(Child, CHILD_SURPRISE_REMOVED); return {STATUS_SUCCESS, 0};
    case IRP_MN_EJECT:
        if (IsMissing(Child)) return {STATUS_DELETE_PENDING, 0};
        return {NotifyEngine(Child, DISKBUS_NOTIFY_EJECT, 0), 0};
    case IRP_MN_QUERY_ID: return QueryId(Child, Stack, current, Irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_TEXT: return QueryText(Stack, current);
    case IRP_MN_QUERY_BUS_INFORMATION: return QueryBusInformation();
    case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(Child, Stack);
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return QueryDeviceState(Child);
    case IRP_MN_QUERY_DEVICE_RELATIONS: return TargetRelation(Child, Irp, Stack, current);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: return UsageNotification(Child, Stack);
    case IRP_MN_DEVICE_ENUMERATED: return {STATUS_SUCCESS, 0};
    default: return {current, Irp->IoStatus.Information};
    }
}

} // namespace

NTSTATUS ChildPnp(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    // A deleted child has already waited out its remove lock, so it is refused before any attempt
    // to acquire the lock.
    if (child->Head.State == CHILD_DELETED) return CompleteBusRequest(Irp, STATUS_NO_SUCH_DEVICE, 0);
    NTSTATUS status = IoAcquireRemoveLock(&child->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteBusRequest(Irp, status, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // RemoveDevice completes the request and releases the lock itself, so it returns straight
    // away.
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) return RemoveDevice(child, Irp);
    PnpAnswer answer = HandlePnp(child, Irp, stack);
    // The request is completed before the lock is released, so the child cannot be deleted while
    // it is still being completed.
    CompleteBusRequest(Irp, answer.Status, answer.Information);
    IoReleaseRemoveLock(&child->RemoveLock, Irp);
    return answer.Status;
}

NTSTATUS ChildPower(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    // Called before anything else, so the power manager can send the next power request.
    PoStartNextPowerIrp(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState) {
            SYSTEM_POWER_STATE state = stack->Parameters.Power.State.SystemState;
            // S1 to hibernate count as sleeping. For example, S3 is recorded only if the engine
            // accepts the sleep notice, while S0 or shutdown is recorded directly.
            BOOLEAN sleeping = state >= PowerSystemSleeping1 && state <= PowerSystemHibernate;
            if (!sleeping)
                child->Head.SystemPowerState = state;
            else if (!IsMissing(child) && NT_SUCCESS(NotifyEngine(child, DISKBUS_NOTIFY_SLEEP, state)))
                child->Head.SystemPowerState = state;
        } else {
            DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            child->Head.DevicePowerState = state;
            // The power manager is told the new device state, matching the state stored in Head.
            PoSetPowerState(Device, DevicePowerState, stack->Parameters.Power.State);
        }
        return CompleteBusRequest(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_POWER: return CompleteBusRequest(Irp, STATUS_SUCCESS, 0);
    default: {
        // Other power minors complete with the status already in the request, unchanged.
        NTSTATUS status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    }
}
