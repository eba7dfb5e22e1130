/*
 * Implements two test drivers, a bus driver and a disk function driver, that run inside the test
 * program and share one Drivers object. Each entry routine reads a Drivers pointer from its
 * service's registry "Context" value. Every device they create carries a DeviceRecord in its
 * extension. Dispatch uses that record's Kind to log the request into Drivers::Log and then route
 * it to BusFdoPnp, ChildPnp, DiskPnp or its own power handling. The test adds and removes children
 * through Drivers, which only edits the child list under Lock and asks for re-enumeration.
 * StartDrivers must run first, because it writes the context values that the entry routines read.
 */
#include "PnpDrivers.h"

#include <cstdio>
#include <cstring>

namespace pnptest {
namespace {

// The key of the drivers' object extensions; the block holds the Drivers pointer.
char g_ClientId;

// Lives in every device extension. Kind picks the handler in Dispatch and Owner is the shared
// state. Record is the Child for a ChildPdo, the Disk for a DiskFdo, and null for the bus FDO.
struct DeviceRecord {
    enum { BusFdo, ChildPdo, DiskFdo } Kind;
    Drivers* Owner;
    void* Record; // the Child or Disk
};

DeviceRecord* RecordOf(PDEVICE_OBJECT device) { return static_cast<DeviceRecord*>(device->DeviceExtension); }

// Reads back the pointer that StartTestDriver copied into the driver object extension, keyed by
// the address of g_ClientId.
Drivers* DriversOf(PDRIVER_OBJECT driver) {
    return *static_cast<Drivers**>(IoGetDriverObjectExtension(driver, &g_ClientId));
}

// Returns the same status it completes with, so dispatch paths can complete and return in one
// statement.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes the request with the status and information it already holds, for requests that are
// not answered here.
NTSTATUS KeepStatus(PIRP irp) { return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information); }

// Reuses the current stack location for the lower driver instead of copying it, because no
// completion routine is needed.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the request stays with the
// waiting caller, which must complete it again.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for it, for the drivers' own work after the devices below.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // The wait is needed only when the lower driver pends. Otherwise SignalEvent has already run
    // and the status is final. The event can live on this stack because the routine does not
    // return before the event is signalled.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Allocates zero-filled paged pool with one terminator, or two for a multi-string. For example,
// "TBUS\Disk" (9 units) with multi set takes 11 units, 22 bytes, and its last two units stay zero.
PWSTR PagedString(const std::u16string& text, bool multi) {
    size_t units = text.size() + (multi ? 2 : 1);
    auto* block = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, units * 2, 'tsTP'));
    std::memset(block, 0, units * 2);
    std::memcpy(block, text.data(), text.size() * 2);
    return block;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Each listed object gets a reference here, because the receiver of a relations list drops one
// reference per entry.
PDEVICE_RELATIONS Relations(const std::vector<PDEVICE_OBJECT>& devices) {
    auto* list = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS) + devices.size() * sizeof(PVOID), 'lrTP'));
    list->Count = (ULONG)devices.size();
    for (size_t i = 0; i < devices.size(); i++) {
        ObReferenceObject(devices[i]);
        list->Objects[i] = devices[i];
    }
    return list;
}

NTSTATUS BusFdoPnp(Drivers* d, PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    // The lower devices start first; the bus then completes the request with their status.
    case IRP_MN_START_DEVICE: return Complete(irp, ForwardAndWait(d->BusLower, irp), 0);
    // Both queries are refused, so the bus device cannot be stopped or removed through a query.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE: return Complete(irp, STATUS_NOT_CAPABLE, 0);
    case IRP_MN_REMOVE_DEVICE: {
        // The request passes down before the device detaches and is deleted. BusFdo is then
        // cleared so the test can see the bus device is gone.
        NTSTATUS status = PassDown(d->BusLower, irp);
        IoDetachDevice(d->BusLower);
        IoDeleteDevice(d->BusFdo);
        d->BusFdo = nullptr;
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            std::vector<PDEVICE_OBJECT> reported;
            {
                std::lock_guard<std::mutex> guard(d->Lock);
                for (auto& c : d->Children) {
                    // Children marked Missing or already Deleted are left out of the report, which
                    // is how a RemoveChildren call reaches the PnP manager. The lock is held only
                    // while the list is copied, not while references are taken.
                    if (!c->Missing && !c->Deleted) reported.push_back(c->Device);
                }
            }
            irp->IoStatus.Information = (ULONG_PTR)Relations(reported);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        // Other relation types pass down untouched. For bus relations, the new list replaces
        // whatever the request held.
        return PassDown(d->BusLower, irp);
    default: return PassDown(d->BusLower, irp);
    }
}

NTSTATUS ChildPnp(Child* c, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The remove lock is held for the whole request. If it can no longer be acquired, the request
    // completes with the lock's failure status.
    NTSTATUS locked = IoAcquireRemoveLock(&c->RemoveLock, irp);
    if (!NT_SUCCESS(locked)) return Complete(irp, locked, 0);
    // Status and information start from the values the request arrived with, so any minor code not
    // handled below completes unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_EJECT:
    case IRP_MN_DEVICE_ENUMERATED: status = STATUS_SUCCESS; break;
    // The test presets these answers on the Child to make stop or remove queries fail.
    case IRP_MN_QUERY_STOP_DEVICE: status = c->QueryStopAnswer; break;
    case IRP_MN_QUERY_REMOVE_DEVICE: status = c->QueryRemoveAnswer; break;
    case IRP_MN_REMOVE_DEVICE:
        // A child still being reported survives removal and is only completed. Only a Missing
        // child is deleted. RemoveWaiting is set before blocking until other remove-lock holders
        // finish. That wait releases the lock, so this path returns early instead of reaching the
        // release at the end. The request completes before its device is deleted.
        if (c->Missing) {
            c->RemoveWaiting = true;
            IoReleaseRemoveLockAndWait(&c->RemoveLock, irp);
            c->Deleted = true;
            Complete(irp, STATUS_SUCCESS, 0);
            IoDeleteDevice(device);
            return STATUS_SUCCESS;
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID: {
        char text[32];
        // For child 3 this gives device id "TBUS\Disk3", instance id "3" and hardware ids
        // "TBUS\Disk". Compatible ids come from CompatibleId instead of text. Any other id type
        // sets text[0] to 1 as a marker, which keeps the preset status.
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: std::snprintf(text, sizeof(text), "TBUS\\Disk%u", (unsigned)c->Number); break;
        case BusQueryInstanceID: std::snprintf(text, sizeof(text), "%u", (unsigned)c->Number); break;
        case BusQueryHardwareIDs: std::snprintf(text, sizeof(text), "TBUS\\Disk"); break;
        case BusQueryCompatibleIDs: text[0] = 0; break;
        default: text[0] = 1; break;
        }
        if (text[0] == 1) break;
        bool compatible = stack->Parameters.QueryId.IdType == BusQueryCompatibleIDs;
        // Hardware and compatible ids are multi-strings and get the second terminator.
        bool multi = compatible || stack->Parameters.QueryId.IdType == BusQueryHardwareIDs;
        status = STATUS_SUCCESS;
        information = (ULONG_PTR)PagedString(compatible ? c->CompatibleId : Wide(text), multi);
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        DEVICE_TEXT_TYPE type = stack->Parameters.QueryDeviceText.DeviceTextType;
        // Only the description ("Test Disk") and the location ("Test Bus") are answered; other
        // text types keep the preset status.
        if (type != DeviceTextDescription && type != DeviceTextLocationInformation) break;
        status = STATUS_SUCCESS;
        information = (ULONG_PTR)PagedString(type == DeviceTextDescription ? u"Test Disk" : u"Test Bus", false);
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->UniqueID = FALSE; // the instance id is unique on this bus only
        caps->Removable = TRUE;
        // The bus address is the child's number, so child 3 reports address 3.
        caps->Address = c->Number;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto* info =
            static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), 'ibTP'));
        *info = {{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}, PNPBus, 3};
        status = STATUS_SUCCESS;
        information = (ULONG_PTR)info;
        break;
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        status = STATUS_SUCCESS;
        // The state flags come straight from the test's preset DeviceState; the default 0 reports
        // no flags.
        information = c->DeviceState;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only target relations are answered, with a one-entry list holding this PDO.
        if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) break;
        status = STATUS_SUCCESS;
        information = (ULONG_PTR)Relations({device});
        break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        // Succeeds the notification and asks the PnP manager to query this device's state again.
        IoInvalidateDeviceState(device);
        break;
    default: break;
    }
    // The lock is released before completion; every path except a Missing child's removal ends
    // here.
    IoReleaseRemoveLock(&c->RemoveLock, irp);
    return Complete(irp, status, information);
}

NTSTATUS DiskPnp(Disk* k, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    // The child PDO starts first; the request then completes with its status.
    case IRP_MN_START_DEVICE: return Complete(irp, ForwardAndWait(k->Lower, irp), 0);
    case IRP_MN_REMOVE_DEVICE: {
        // The request passes down before the device detaches and is deleted. Device is then set to
        // null, so DiskOn skips this disk, while the Disk itself stays in Disks.
        NTSTATUS status = PassDown(k->Lower, irp);
        IoDetachDevice(k->Lower);
        IoDeleteDevice(device);
        k->Device = nullptr;
        return status;
    }
    default: return PassDown(k->Lower, irp);
    }
}

// Completion callback for the device power request made in Dispatch; it wakes the thread waiting
// on the event.
void PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord* r = RecordOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Drivers* d = r->Owner;
    auto* child = static_cast<Child*>(r->Record);
    auto* disk = static_cast<Disk*>(r->Record);
    // child and disk are cast from the same Record, but only the one matching Kind is
    // dereferenced.
    std::string name = r->Kind == DeviceRecord::BusFdo     ? "bus"
                       : r->Kind == DeviceRecord::ChildPdo ? child->Name
                                                           : disk->Name;
    // Reports a test failure for a request above PASSIVE_LEVEL but still handles it.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) ADD_FAILURE() << name << ": request above PASSIVE_LEVEL";
    // The log records the status the request arrived with, before any handler changes it.
    d->Log.Add(name, RequestName(stack), irp->IoStatus.Status);
    // A child PDO has no lower device, so null marks the requests the child completes itself.
    PDEVICE_OBJECT lower = r->Kind == DeviceRecord::BusFdo    ? d->BusLower
                           : r->Kind == DeviceRecord::DiskFdo ? disk->Lower
                                                              : nullptr;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        if (r->Kind == DeviceRecord::BusFdo) return BusFdoPnp(d, device, irp);
        if (r->Kind == DeviceRecord::ChildPdo) return ChildPnp(child, device, irp);
        return DiskPnp(disk, device, irp);
    case IRP_MJ_POWER: {
        // Called first on every power request, before it is passed down or completed.
        PoStartNextPowerIrp(irp);
        bool set = stack->MinorFunction == IRP_MN_SET_POWER;
        bool system = stack->Parameters.Power.Type == SystemPowerState;
        if (r->Kind == DeviceRecord::DiskFdo && set && system) {
            // The function driver owns the device's power policy: D3 while the system sleeps, D0 when it works.
            SYSTEM_POWER_STATE s = stack->Parameters.Power.State.SystemState;
            POWER_STATE target;
            // For example, a request for PowerSystemSleeping3 asks for D3; only PowerSystemWorking
            // asks for D0. The device request finishes before the system request is passed down.
            target.DeviceState = s == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            if (PoRequestPowerIrp(disk->Pdo, IRP_MN_SET_POWER, target, PowerDone, &done, nullptr) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        // FDOs pass every power request down with PoCallDriver once their own work is done.
        if (lower) {
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(lower, irp);
        }
        NTSTATUS status = STATUS_SUCCESS;
        // A system query gets the child's preset QueryPowerAnswer; device queries succeed.
        if (stack->MinorFunction == IRP_MN_QUERY_POWER && system) status = child->QueryPowerAnswer;
        if (set && !system) {
            // A device set-power request records the new state and reports it to the power
            // manager. A system set-power request just succeeds.
            child->PowerState = stack->Parameters.Power.State.DeviceState;
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        // WAIT_WAKE and POWER_SEQUENCE complete with their preset status.
        if (!set && stack->MinorFunction != IRP_MN_QUERY_POWER) return KeepStatus(irp);
        return Complete(irp, status, 0);
    }
    // Shutdown reaches the bus FDO through the notification registered in BusAddDevice.
    case IRP_MJ_SHUTDOWN: return Complete(irp, STATUS_SUCCESS, 0);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    Drivers* d = DriversOf(driver);
    d->Log.Add("bus", "ADD_DEVICE", STATUS_SUCCESS);
    // ADD_DEVICE is logged before the check, so a refused add still shows up in the journal. A
    // failing BusAddDeviceAnswer returns before any device is created.
    if (!NT_SUCCESS(d->BusAddDeviceAnswer)) return d->BusAddDeviceAnswer;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceRecord), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    *RecordOf(fdo) = {DeviceRecord::BusFdo, d, nullptr};
    status = IoAttachDeviceToDeviceStackSafe(fdo, pdo, &d->BusLower);
    if (!NT_SUCCESS(status)) {
        // If attaching fails, the new FDO is deleted so no unattached device is left behind.
        IoDeleteDevice(fdo);
        return status;
    }
    IoRegisterShutdownNotification(fdo);
    d->BusFdo = fdo;
    d->BusPdo = pdo;
    // The initializing flag is cleared only after the record, the attachment and the Drivers
    // fields are all set.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DiskAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    Drivers* d = DriversOf(driver);
    auto disk = std::make_unique<Disk>();
    Child* owner = nullptr;
    {
        std::lock_guard<std::mutex> guard(d->Lock);
        for (auto& c : d->Children) {
            // Finds the child whose PDO this is, so the disk's name carries the same number as its
            // child: child2's disk is "disk2".
            if (c->Device == pdo) owner = c.get();
        }
    }
    disk->Name = "disk" + std::to_string(owner ? owner->Number : 99);
    disk->Pdo = pdo;
    d->Log.Add(disk->Name, "ADD_DEVICE", STATUS_SUCCESS);
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceRecord), nullptr, FILE_DEVICE_DISK, 0, FALSE, &disk->Device);
    if (!NT_SUCCESS(status)) return status;
    *RecordOf(disk->Device) = {DeviceRecord::DiskFdo, d, disk.get()};
    IoAttachDeviceToDeviceStackSafe(disk->Device, pdo, &disk->Lower);
    disk->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(d->Lock);
    d->Disks.push_back(std::move(disk));
    return STATUS_SUCCESS;
}

// Both entry routines find the test's Drivers in their service key's "Context" value.
NTSTATUS StartTestDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath, PDRIVER_ADD_DEVICE addDevice) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, registryPath, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &oa);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Context");
    // Room for the partial-information header plus exactly one pointer's bytes.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(Drivers*)];
    ULONG length = 0;
    // The value holds the raw bytes of the Drivers pointer written by WriteContext.
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    // The key is closed before the status check, so the handle is closed on both paths.
    ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
    Drivers** slot = nullptr;
    status = IoAllocateDriverObjectExtension(driver, &g_ClientId, sizeof(Drivers*), (PVOID*)&slot);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(slot, reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data, sizeof(Drivers*));
    // Every major function goes to Dispatch, which is how each request reaching these devices gets
    // logged.
    for (auto& f : driver->MajorFunction) f = Dispatch;
    driver->DriverExtension->AddDevice = addDevice;
    return STATUS_SUCCESS;
}

// The two entry routines differ only in the AddDevice routine they install.
NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return StartTestDriver(driver, path, BusAddDevice); }
NTSTATUS DiskEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) { return StartTestDriver(driver, path, DiskAddDevice); }

void WriteContext(const std::u16string& service, Drivers* drivers) {
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    // UNICODE_STRING lengths are in bytes, two per UTF-16 unit. path must outlive name, which it
    // does within this function.
    UNICODE_STRING name{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    // The key is volatile. On failure, ASSERT_EQ returns from this function rather than ending the
    // test.
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_VOLATILE, nullptr), STATUS_SUCCESS);
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"Context");
    // Stores the pointer value itself: the bytes of the drivers parameter, sizeof(Drivers*) long.
    ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_BINARY, &drivers, sizeof(drivers)), STATUS_SUCCESS);
    ZwClose(key);
}

const char* MinorName(UCHAR major, UCHAR minor) {
    // Each entry's index equals its minor code, so every code up to DEVICE_ENUMERATED needs a
    // slot, including "0E".
    static const char* const pnp[] = {"START",
                                      "QUERY_REMOVE",
                                      "REMOVE",
                                      "CANCEL_REMOVE",
                                      "STOP",
                                      "QUERY_STOP",
                                      "CANCEL_STOP",
                                      "QUERY_DEVICE_RELATIONS",
                                      "QUERY_INTERFACE",
                                      "QUERY_CAPABILITIES",
                                      "QUERY_RESOURCES",
                                      "QUERY_RESOURCE_REQUIREMENTS",
                                      "QUERY_DEVICE_TEXT",
                                      "FILTER_RESOURCE_REQUIREMENTS",
                                      "0E",
                                      "READ_CONFIG",
                                      "WRITE_CONFIG",
                                      "EJECT",
                                      "SET_LOCK",
                                      "QUERY_ID",
                                      "QUERY_PNP_DEVICE_STATE",
                                      "QUERY_BUS_INFORMATION",
                                      "DEVICE_USAGE_NOTIFICATION",
                                      "SURPRISE_REMOVAL",
                                      "QUERY_LEGACY_BUS_INFORMATION",
                                      "DEVICE_ENUMERATED"};
    static const char* const power[] = {"WAIT_WAKE", "POWER_SEQUENCE", "SET_POWER", "QUERY_POWER"};
    // Codes past the end of either table, and any other major function, give "?".
    if (major == IRP_MJ_PNP && minor < std::size(pnp)) return pnp[minor];
    if (major == IRP_MJ_POWER && minor < std::size(power)) return power[minor];
    return "?";
}

} // namespace

std::string RequestName(PIO_STACK_LOCATION stack) {
    if (stack->MajorFunction == IRP_MJ_SHUTDOWN) return "SHUTDOWN";
    if (stack->MajorFunction != IRP_MJ_PNP && stack->MajorFunction != IRP_MJ_POWER)
        return "MJ " + std::to_string(stack->MajorFunction);
    std::string name = MinorName(stack->MajorFunction, stack->MinorFunction);
    // Covers SET_POWER and QUERY_POWER. One is subtracted, so PowerSystemWorking (1) gives "S0",
    // PowerSystemSleeping3 (4) gives "S3", and PowerDeviceD0 (1) gives "D0".
    if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction >= IRP_MN_SET_POWER) {
        bool system = stack->Parameters.Power.Type == SystemPowerState;
        int value =
            system ? stack->Parameters.Power.State.SystemState - 1 : stack->Parameters.Power.State.DeviceState - 1;
        return name + (system ? " S" : " D") + std::to_string(value);
    }
    // Power minors below SET_POWER are 0 and 1, which match none of these cases, so they keep
    // plain names.
    switch (stack->MinorFunction) {
    // Appends the numeric type: BusQueryHardwareIDs gives "QUERY_ID 1", and bus relations give
    // "QUERY_DEVICE_RELATIONS 0".
    case IRP_MN_QUERY_ID: return name + " " + std::to_string(stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_TEXT: return name + " " + std::to_string(stack->Parameters.QueryDeviceText.DeviceTextType);
    case IRP_MN_QUERY_DEVICE_RELATIONS: return name + " " + std::to_string(stack->Parameters.QueryDeviceRelations.Type);
    default: return name;
    }
}

void Journal::Add(const std::string& device, const std::string& request, NTSTATUS preset) {
    // Every journal method takes Lock, because dispatch threads and the test thread use the
    // journal concurrently.
    std::lock_guard<std::mutex> guard(Lock);
    Entries.push_back({device, request, preset});
}

std::vector<std::string> Journal::Of(const std::string& device) {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<std::string> requests;
    for (const Entry& e : Entries) {
        // Keeps arrival order and drops other devices' entries.
        if (e.Device == device) requests.push_back(e.Request);
    }
    return requests;
}

std::vector<std::string> Journal::All() {
    std::lock_guard<std::mutex> guard(Lock);
    std::vector<std::string> requests;
    for (const Entry& e : Entries) requests.push_back(e.Device + ": " + e.Request);
    return requests;
}

void Journal::Clear() {
    std::lock_guard<std::mutex> guard(Lock);
    Entries.clear();
}

Child* Drivers::AddChild(const std::u16string& compatibleId) {
    auto child = std::make_unique<Child>();
    child->CompatibleId = compatibleId;
    PDEVICE_OBJECT pdo = nullptr;
    // The PDO belongs to the bus driver and gets an automatically generated name.
    EXPECT_EQ(IoCreateDevice(BusDriver, sizeof(DeviceRecord), nullptr, FILE_DEVICE_DISK, FILE_AUTOGENERATED_DEVICE_NAME,
                             FALSE, &pdo),
              STATUS_SUCCESS);
    *RecordOf(pdo) = {DeviceRecord::ChildPdo, this, child.get()};
    IoInitializeRemoveLock(&child->RemoveLock, 'lrTP', 0, 0);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    child->Device = pdo;
    Child* raw = child.get();
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Numbers are taken under Lock, so the first child is child0 and each later one is one
        // higher.
        child->Number = NextChild++;
        child->Name = "child" + std::to_string(child->Number);
        Children.push_back(std::move(child));
    }
    // Called after the lock is released, because the bus's relations handler takes the same Lock.
    IoInvalidateDeviceRelations(BusPdo, BusRelations);
    return raw;
}

void Drivers::RemoveChild(Child* child) { RemoveChildren({child}); }

void Drivers::RemoveChildren(const std::vector<Child*>& children) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        // Only marks the children. They stay in Children, drop out of the next bus report, and
        // ChildPnp deletes each PDO at its removal.
        for (Child* child : children) child->Missing = true;
    }
    IoInvalidateDeviceRelations(BusPdo, BusRelations);
}

Disk* Drivers::DiskOn(Child* child) {
    std::lock_guard<std::mutex> guard(Lock);
    for (auto& disk : Disks) {
        // A disk whose FDO was removed has a null Device and is skipped. The result is null if no
        // disk has attached to this child yet.
        if (disk->Pdo == child->Device && disk->Device) return disk.get();
    }
    return nullptr;
}

void StartDrivers(sim::Machine& machine, Drivers* drivers) {
    // The context values must exist before the entry routines that read them run.
    WriteContext(u"TestBus", drivers);
    WriteContext(u"TestDisk", drivers);
    // Maps the "GenDisk" compatible id to TestDisk, so children with that id get a disk FDO.
    sim::RegisterDeviceDriver(u"GenDisk", u"TestDisk");
    ASSERT_EQ(machine.StartBuiltInDriver(BusEntry, u"TestBus"), STATUS_SUCCESS);
    ASSERT_EQ(machine.StartBuiltInDriver(DiskEntry, u"TestDisk"), STATUS_SUCCESS);
    // AddChild creates PDOs on BusDriver, so it must be recorded before any child is added.
    drivers->BusDriver = machine.Driver(u"TestBus");
    drivers->DiskDriver = machine.Driver(u"TestDisk");
}

} // namespace pnptest
