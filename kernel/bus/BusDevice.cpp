// The bus device. There is one per system, on a root-enumerated device; it is never stopped or removed
// while the system runs.
#include "BusDevice.h"

#include "DeviceIoctl.h"
#include "DeviceRelations.h"
#include "EngineCalls.h"

namespace {

// The kind record sits directly behind the DeviceExtensionHeader, so this finds it by offset
// instead of going through KindRecordOf. That lets BusAddDevice zero and fill the record before
// InitDeviceExtensionHeader has run.
BusRecord* BusRecordOf(PDEVICE_OBJECT Device) {
    auto* header = static_cast<DeviceExtensionHeader*>(Device->DeviceExtension);
    return reinterpret_cast<BusRecord*>(reinterpret_cast<PUCHAR>(header) + sizeof(DeviceExtensionHeader));
}

// Each step is guarded by whether its resource exists, so this undoes a BusAddDevice that failed
// at any point, given a zeroed record. The interface is disabled before its link is freed, and the
// device is deleted last.
VOID UndoBusDevice(PDEVICE_OBJECT Device, BusRecord* Bus, BOOLEAN Attached) {
    if (Bus->InterfaceLink) {
        IoSetDeviceInterfaceState(&Bus->InterfaceLink->String, FALSE);
        FreeOwnedString(&Bus->InterfaceLink);
    }
    if (Bus->ChildTable) DestroyTable(&Bus->ChildTable);
    if (Bus->BusLowerDevice) {
        ObDereferenceObject(Bus->BusLowerDevice);
        Bus->BusLowerDevice = nullptr;
    }
    if (Attached) {
        // IoGetLowerDeviceObject returns a referenced object, so it is dereferenced after the
        // detach.
        PDEVICE_OBJECT lower = IoGetLowerDeviceObject(Device);
        if (lower) {
            IoDetachDevice(lower);
            ObDereferenceObject(lower);
        }
    }
    if (Device->Flags & DO_SHUTDOWN_REGISTERED) IoUnregisterShutdownNotification(Device);
    IoDeleteDevice(Device);
}

// The link is registered but not enabled; StartBus enables it. The string the system returned is
// freed whether or not the copy into InterfaceLink succeeded.
NTSTATUS RegisterBusInterface(BusRecord* Bus) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(Bus->PhysicalDevice, &GUID_DEVINTERFACE_DISKBUS, nullptr, &link);
    if (!NT_SUCCESS(status)) return status;
    status = DuplicateUnicodeString(&Bus->InterfaceLink, &link);
    RtlFreeUnicodeString(&link);
    return status;
}

// The children not marked missing, each referenced, in table order.
NTSTATUS BuildBusRelations(BusRecord* Bus, PDEVICE_RELATIONS* Relations) {
    if (!Bus->ChildTable) return STATUS_INVALID_PARAMETER;
    // The bus mutex is held from reading the count until every kept child has been referenced.
    KeWaitForSingleObject(&Bus->Head.Mutex, Executive, KernelMode, FALSE, nullptr);
    // The count sizes the temporary array, and TableCollect may lower it through &count. With a
    // count of zero, no array is allocated and an empty relations structure is built.
    ULONGLONG count = (ULONGLONG)ReadAcquire64(&Bus->ChildTable->List->Count);
    ULONGLONG* values = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (count) {
        values = static_cast<ULONGLONG*>(
            PoolAllocateRoutine(count * sizeof(ULONGLONG), TAG_RELATIONS_ARRAY, NonPagedPoolNx));
        if (!values) status = STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(status)) status = TableCollect(Bus->ChildTable, FALSE, values, count, &count);
    }
    PDEVICE_RELATIONS relations = nullptr;
    if (NT_SUCCESS(status)) {
        // The structure is sized for every collected child, but missing children are skipped. For
        // example, with 3 collected and 1 marked missing, Count grows by one per kept child and
        // ends at 2.
        relations = AllocateDeviceRelations((ULONG)count);
        if (!relations) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        for (ULONGLONG i = 0; i < count; i++) {
            auto* child = reinterpret_cast<ChildRecord*>(values[i]);
            if (ChildHasFlags(child, CHILD_MISSING)) continue;
            // Each reported device object carries a reference that goes with the relations to
            // their receiver.
            ObReferenceObject(child->Device);
            relations->Objects[relations->Count++] = child->Device;
        }
    }
    KeReleaseMutex(&Bus->Head.Mutex, FALSE);
    if (values) PoolFreeRoutine(reinterpret_cast<PVOID*>(&values));
    *Relations = relations;
    return status;
}

NTSTATUS StartBus(BusRecord* Bus, PIRP Irp) {
    // Without a lower device, the request is completed here and never sent down.
    if (!Bus->BusLowerDevice) return CompleteBusRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The lower stack handles the start first. The request is finished here once its status is
    // known, after a wait if it pended.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Bus->BusLowerDevice, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        // The lower stack's failure status is kept as it is. A lower success with no interface
        // link becomes STATUS_INVALID_DEVICE_STATE.
        status = Bus->InterfaceLink ? IoSetDeviceInterfaceState(&Bus->InterfaceLink->String, TRUE)
                                    : STATUS_INVALID_DEVICE_STATE;
        if (NT_SUCCESS(status)) {
            Bus->Head.PreviousState = Bus->Head.State;
            Bus->Head.State = BUS_STATE_STARTED;
            // The event is a notification event, so it stays signaled for every waiter once the
            // bus has started.
            KeSetEvent(&Bus->Head.Event, IO_NO_INCREMENT, FALSE);
        }
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

BOOLEAN NotifyShutdownCallback(PVOID, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID);

} // namespace

NTSTATUS BusAddDevice(PDEVICE_OBJECT PhysicalDevice) {
    // Only one bus is allowed. Another AddDevice is refused while TheBus is set, and a PDO is
    // refused unless it belongs to the PnP manager.
    if (BusDriver.TheBus) return STATUS_INVALID_DEVICE_STATE;
    if (!DriverNameEquals(PhysicalDevice, u"\\Driver\\PnpManager", FALSE)) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, BUS_EXTENSION_SIZE, nullptr, FILE_DEVICE_CONTROLLER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_POWER_PAGABLE;
    BusRecord* bus = BusRecordOf(device);
    // Zeroing the record lets UndoBusDevice tell which steps were reached.
    RtlZeroMemory(bus, sizeof(*bus));
    PDEVICE_OBJECT attachedTo = nullptr;
    status = IoAttachDeviceToDeviceStackSafe(device, PhysicalDevice, &attachedTo);
    // Attachment is tracked on its own because the attach can fail while the device still has to
    // be deleted.
    BOOLEAN attached = NT_SUCCESS(status);
    if (attachedTo) ObDereferenceObject(attachedTo);
    if (NT_SUCCESS(status))
        status = InitDeviceExtensionHeader(device, PhysicalDevice, sizeof(BusRecord),
                                           INIT_HEADER_ATTACHED | INIT_HEADER_BUS);
    if (NT_SUCCESS(status)) status = CreateTable(&bus->ChildTable, TRUE, nullptr);
    if (NT_SUCCESS(status)) {
        // Kept referenced for passing requests down, and dereferenced in UndoBusDevice.
        bus->BusLowerDevice = IoGetLowerDeviceObject(device);
        if (!bus->BusLowerDevice) status = STATUS_INVALID_DEVICE_STATE;
    }
    if (NT_SUCCESS(status)) {
        bus->Head.Kind = KIND_BUS;
        bus->Head.State = BUS_STATE_ADDED;
        bus->Head.DevicePowerState = PowerDeviceUnspecified;
        bus->Head.SystemPowerState = PowerSystemWorking;
        bus->Device = device;
        bus->PhysicalDevice = PhysicalDevice;
        KeInitializeMutex(&bus->Head.Mutex, 0);
        KeInitializeEvent(&bus->Head.Event, NotificationEvent, FALSE);
        if (!(device->Flags & DO_SHUTDOWN_REGISTERED)) status = IoRegisterShutdownNotification(device);
    }
    if (NT_SUCCESS(status)) {
        BusDriver.TheBus = bus;
        status = RegisterBusInterface(bus);
        // TheBus is cleared again so that a failed add does not block a later AddDevice.
        if (!NT_SUCCESS(status)) BusDriver.TheBus = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        UndoBusDevice(device, bus, attached);
        return status;
    }
    // Requests can reach the device only after this flag is cleared, which happens once every step
    // above has succeeded.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS BusPassDown(BusRecord* Bus, PIRP Irp) {
    // The lower driver sees this request's stack location unchanged, and its result is returned as
    // is.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Bus->BusLowerDevice, Irp);
}

NTSTATUS BusPnp(BusRecord* Bus, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartBus(Bus, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    // The bus refuses to be stopped or removed, and completes these queries without passing them
    // down.
    case IRP_MN_QUERY_STOP_DEVICE: return CompleteBusRequest(Irp, STATUS_NOT_CAPABLE, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only BusRelations is answered here; other relation types go down untouched.
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
        PDEVICE_RELATIONS relations = nullptr;
        NTSTATUS status = BuildBusRelations(Bus, &relations);
        if (NT_SUCCESS(status)) status = JoinDeviceRelations(Irp, relations);
        // A failed relations build or join ends the request here with that error; a success is
        // passed down.
        if (!NT_SUCCESS(status)) {
            Irp->IoStatus.Status = status;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
        Irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE: Irp->IoStatus.Status = STATUS_SUCCESS; break;
    default: break;
    }
    return BusPassDown(Bus, Irp);
}

NTSTATUS BusPower(BusRecord* Bus, PIRP Irp) {
    // PoStartNextPowerIrp is called before the request leaves this driver.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(Bus->BusLowerDevice, Irp);
}

namespace {

BOOLEAN NotifyShutdownCallback(PVOID, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    // Returns TRUE for every entry. Only children not marked missing get the engine's shutdown
    // notification.
    auto* child = reinterpret_cast<ChildRecord*>(ReadAcquire64(&Entry->Value));
    if (!ChildHasFlags(child, CHILD_MISSING)) NotifyEngine(child, DISKBUS_NOTIFY_SHUTDOWN, 0);
    return TRUE;
}

} // namespace

NTSTATUS BusShutdown(BusRecord* Bus, PIRP Irp) {
    // The shutdown request is completed here with success, not passed down.
    if (Bus->ChildTable) TableEnumerate(Bus->ChildTable, NotifyShutdownCallback, nullptr);
    return CompleteBusRequest(Irp, STATUS_SUCCESS, 0);
}
