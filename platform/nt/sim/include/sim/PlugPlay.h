// The PnP and power managers as tests and the machine drive them: root-enumerated devices, the driver
// database, the device tree, the requests a user or the system would cause (disable, eject, stop for
// rebalance, sleep), and any PnP request sent as the PnP manager sends it.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace sim {

enum class DeviceNodeState {
    Uninitialized,   // reported; its ids not (yet) read
    Initialized,     // ids read; no driver added (none found, not loaded, or AddDevice failed)
    DriversAdded,    // AddDevice done; not started (start failed or not sent yet)
    Started,         // IRP_MN_START_DEVICE succeeded
    QueryStopped,    // IRP_MN_QUERY_STOP_DEVICE succeeded
    Stopped,         // IRP_MN_STOP_DEVICE sent
    QueryRemoved,    // IRP_MN_QUERY_REMOVE_DEVICE succeeded
    SurpriseRemoved, // IRP_MN_SURPRISE_REMOVAL sent
    Removed,         // IRP_MN_REMOVE_DEVICE sent while still reported (disabled, ejected, failed start)
};

struct DeviceNodeInfo {
    DeviceNodeState State = DeviceNodeState::Uninitialized;
    std::u16string DeviceId, InstanceId, InstancePath, Description, Location, Service;
    std::vector<std::u16string> HardwareIds, CompatibleIds;
    DEVICE_CAPABILITIES Capabilities{};
    PNP_DEVICE_STATE DeviceState = 0;
    NTSTATUS Problem = STATUS_SUCCESS;
};

// A root-enumerated device: the key "Enum\Root\<enumerator>\<NNNN>" (the next free number) with its
// hardware ids and service, then the root enumerated again. Returns the instance path
// ("Root\<enumerator>\<NNNN>"). Waits until the PnP manager has processed the device.
std::u16string CreateRootDevice(const std::u16string& enumerator, const std::vector<std::u16string>& hardwareIds,
                                const std::u16string& service);
// Deletes the key of a root-enumerated device and enumerates the root again (the device is removed).
NTSTATUS DeleteRootDevice(const std::u16string& instancePath);
// The physical device object of a root-enumerated device (not referenced); null when none.
PDEVICE_OBJECT RootDevice(const std::u16string& instancePath);
// The status a root-enumerated device answers IRP_MN_START_DEVICE with (success by default).
void SetRootDeviceStartStatus(PDEVICE_OBJECT pdo, NTSTATUS status);

// The driver database: the service (and filters) of devices with a hardware or compatible id, the key
// "Control\CriticalDeviceDatabase\<id with '\' as '#'>" (Service, LowerFilters, UpperFilters).
void RegisterDeviceDriver(const std::u16string& id, const std::u16string& service,
                          const std::vector<std::u16string>& upperFilters = {},
                          const std::vector<std::u16string>& lowerFilters = {});

// The device tree: a device's node and its children's physical devices (not referenced), in order.
bool QueryDeviceNode(PDEVICE_OBJECT pdo, DeviceNodeInfo* info);
std::vector<PDEVICE_OBJECT> DeviceChildren(PDEVICE_OBJECT pdo);

// Waits until the PnP manager has nothing queued and nothing running.
void WaitForPlugPlay();

// What a user or the system asks of a device, carried out on the PnP thread; the veto status when a
// query is refused.
enum class DeviceAction {
    CancelStop,   // QUERY_STOP, then CANCEL_STOP
    Rebalance,    // QUERY_STOP, STOP, then START again
    CancelRemove, // QUERY_REMOVE (the removal relations asked first), then CANCEL_REMOVE
    Disable,      // QUERY_REMOVE and REMOVE of the device and those below it; the device stays reported
    Enable,       // a disabled device's drivers added and started again
    Eject,        // the ejection relations asked, QUERY_REMOVE, REMOVE, then IRP_MN_EJECT; its bus enumerated again
};
NTSTATUS RequestDeviceAction(PDEVICE_OBJECT pdo, DeviceAction action);

// Sends one request of IRP_MJ_PNP (MajorFunction of the location is set) to the top of the device's stack
// from the PnP thread, status preset to STATUS_NOT_SUPPORTED and Information to the given value; returns
// the final status block (a pool block in Information belongs to the caller).
IO_STATUS_BLOCK SendPnpRequest(PDEVICE_OBJECT pdo, IO_STACK_LOCATION request, ULONG_PTR information = 0);
// The same for a request of IRP_MJ_POWER.
IO_STATUS_BLOCK SendPowerRequest(PDEVICE_OBJECT pdo, IO_STACK_LOCATION request);

// The system power state: a sleeping state (PowerSystemSleeping1 to PowerSystemHibernate) is queried on
// every started device, children before parents, then set in the same order (a veto sets the devices
// queried back to working and is returned); PowerSystemWorking is set parents first.
NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state);
SYSTEM_POWER_STATE SystemPowerState();

} // namespace sim
