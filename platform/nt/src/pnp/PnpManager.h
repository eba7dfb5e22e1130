// PnP manager internals: the device tree, its thread, and the requests it sends to device stacks.
#pragma once

#include "Kernel.h"

#include <sim/PlugPlay.h>

namespace ntos {

// One device the PnP manager knows: a physical device object a bus (or the root enumerator) reported,
// with what its stack answered about it.
struct DeviceNode {
    DeviceNode* Parent = nullptr;
    std::vector<DeviceNode*> Children; // in the order their bus reported them
    PDEVICE_OBJECT Pdo = nullptr;      // referenced by the node (the reference the relations list carried)
    sim::DeviceNodeState State = sim::DeviceNodeState::Uninitialized;
    sim::DeviceNodeState StateBeforeQuery = sim::DeviceNodeState::Uninitialized; // for a cancelled query
    bool Reported = true;                                                        // still in its bus's last relations
    std::u16string DeviceId, InstanceId, InstancePath, Description, Location, Service;
    std::vector<std::u16string> HardwareIds, CompatibleIds;
    DEVICE_CAPABILITIES Capabilities{};
    bool HasBusInformation = false;
    PNP_BUS_INFORMATION BusInformation{};
    PNP_DEVICE_STATE DeviceState = 0;
    NTSTATUS Problem = STATUS_SUCCESS; // why it has no driver or did not start
};

struct PnpManagerState {
    std::mutex Lock; // the tree's shape and the nodes' fields (written only on the PnP thread)
    std::condition_variable Changed;
    std::deque<std::function<void()>> Actions; // run one at a time on the PnP thread
    bool Busy = false;
    bool Stopping = false;
    PDRIVER_OBJECT Driver = nullptr;         // "\Driver\PnpManager": the root enumerator and its devices
    DeviceNode* Root = nullptr;              // the tree's root, whose bus relations are the root-enumerated devices
    std::vector<PDEVICE_OBJECT> RootDevices; // root-enumerated devices made so far
    // Devices whose bus relations are queued to be asked and not yet being asked: invalidations that come
    // meanwhile are one enumeration, as on Windows.
    std::vector<PDEVICE_OBJECT> PendingRelations;
    SYSTEM_POWER_STATE SystemState = PowerSystemWorking;
    // "\Device\PlugPlayControl": its driver and device, and the lock that runs its changing requests one
    // at a time (as one installation at a time runs on Windows).
    PDRIVER_OBJECT ControlDriver = nullptr;
    PDEVICE_OBJECT ControlDevice = nullptr;
    std::mutex InstallLock;
};

PnpManagerState& Pnpm();
// Drivers run on the device: it has been started and not yet removed.
bool HasRunningDrivers(sim::DeviceNodeState state);
DeviceNode* NodeOf(PDEVICE_OBJECT device);

// Queues an action for the PnP thread; RunAndWait also waits for it (not to be called on that thread).
void QueueDeviceAction(std::function<void()> action);
void RunAndWait(std::function<void()> action);

// A request of IRP_MJ_PNP or IRP_MJ_POWER sent to the top of a device's stack and waited for: the stack
// location as given (major, minor, parameters), status preset to STATUS_NOT_SUPPORTED unless given.
IO_STATUS_BLOCK SendStackRequest(PDEVICE_OBJECT pdo, const IO_STACK_LOCATION& request, ULONG_PTR information = 0,
                                 NTSTATUS preset = STATUS_NOT_SUPPORTED);
IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR information = 0);
// The relations of a type; each device referenced, the list freed. False when the stack failed or gave none.
bool QueryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type, std::vector<PDEVICE_OBJECT>* devices);
void DropRelations(std::vector<PDEVICE_OBJECT>& devices);

// The node's lifecycle (Enumeration.cpp), on the PnP thread.
void EnumerateBus(DeviceNode* node);
void AddDriversAndStart(DeviceNode* node);
void StartNode(DeviceNode* node);
void QueryDeviceState(DeviceNode* node);
// Surprise removal (when started) and removal of a node and the nodes below it, which then go.
void RemoveGoneNode(DeviceNode* node);
// Removal of a node that stays reported (disable, eject): query-remove of it and the nodes below, then
// removal; a veto cancels the queries and is returned.
NTSTATUS RemoveReportedNode(DeviceNode* node);

// The drivers of a node (DriverDatabase.cpp): its function driver's service and its filters.
struct NodeDrivers {
    std::u16string Service;
    std::vector<std::u16string> LowerFilters, UpperFilters;
};
bool FindNodeDrivers(DeviceNode* node, NodeDrivers* drivers);
// The started driver object of a service, referenced; null when none.
PDRIVER_OBJECT StartedDriver(const std::u16string& service);

// The root enumerator (RootEnumerator.cpp).
PDRIVER_OBJECT CreateRootEnumerator();
PDEVICE_OBJECT CreateTreeRootDevice();

// Registry helpers for the PnP manager's keys (kernel handles, on the PnP thread or at boot).
std::vector<std::u16string> RegistryStrings(const std::u16string& key, const char16_t* value);
std::vector<std::u16string> RegistrySubkeys(const std::u16string& key);
struct StringsValue {
    const char16_t* Name;
    std::vector<std::u16string> Strings; // none: the value is not written
    ULONG Type;                          // REG_SZ (the first string) or REG_MULTI_SZ
};
// Creates the key (and those above it) non-volatile and sets the values.
NTSTATUS WriteRegistryKey(const std::u16string& key, const std::vector<StringsValue>& values);
NTSTATUS DeleteRegistryKey(const std::u16string& key);
// A key and every key below it.
NTSTATUS DeleteRegistryTree(const std::u16string& key);
// Any value's type and bytes; false when the key or the value is missing.
bool ReadRegistryValue(const std::u16string& key, const char16_t* value, ULONG* type, std::vector<UCHAR>* data);
ULONG RegistryDword(const std::u16string& key, const char16_t* value, ULONG otherwise);
// Sets a value, the key (and those above it) made when missing.
NTSTATUS WriteRegistryValue(const std::u16string& key, const char16_t* value, ULONG type, const void* data,
                            size_t size);
NTSTATUS DeleteRegistryValue(const std::u16string& key, const char16_t* value);

// Device keys: "Enum\<instance path>". A device created and not yet registered (a phantom) and one
// removed while its drivers refused to go are kept out of listings and enumerations; the boot's first
// enumeration of the root deletes their keys (and their driver keys).
extern const char16_t kEnumKey[];  // "\Registry\Machine\System\CurrentControlSet\Enum\"
extern const char16_t kClassKey[]; // "\Registry\Machine\System\CurrentControlSet\Control\Class\"
constexpr ULONG CONFIGFLAG_REMOVED = 0x00000002;
bool DeviceKeyHidden(const std::u16string& key);
void DeleteDeviceKeys(const std::u16string& key);
// At boot, before the PnP thread or any program runs: the keys of root devices left as phantoms or removed
// by the last run go, so that none of them is taken for a device a program makes after the boot.
void SweepRootDeviceKeys();
// The node of an instance path in the tree (compared without regard to case), null when none; on the PnP
// thread.
DeviceNode* FindNode(DeviceNode* from, const std::u16string& instancePath);

// Pool blocks of id and text answers, which the PnP manager frees.
std::u16string TakeString(ULONG_PTR information);
std::vector<std::u16string> TakeMultiString(ULONG_PTR information);
// A block of paged pool holding a string (or multi-string) with its zeros, as drivers answer ids.
PWSTR PoolString(const std::u16string& text, bool multi);

} // namespace ntos
