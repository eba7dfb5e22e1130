// A node's life in the device tree: its bus reports it, its stack is asked who it is, its drivers are
// added and it is started (then asked for its own bus relations); a bus that stops reporting it gets it
// surprise-removed and removed; a removal it can veto (disable, eject) asks first.
#include "PnpManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ntos {
namespace {

using sim::DeviceNodeState;

template <class F>
void Locked(F f) {
    std::lock_guard<std::mutex> guard(Pnpm().Lock);
    f();
}

void SetState(DeviceNode* node, DeviceNodeState state) {
    Locked([&] { node->State = state; });
}

IO_STATUS_BLOCK QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    IO_STACK_LOCATION request{};
    request.MajorFunction = IRP_MJ_PNP;
    request.MinorFunction = IRP_MN_QUERY_ID;
    request.Parameters.QueryId.IdType = type;
    return SendStackRequest(pdo, request);
}

std::u16string QueryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type) {
    IO_STACK_LOCATION request{};
    request.MajorFunction = IRP_MJ_PNP;
    request.MinorFunction = IRP_MN_QUERY_DEVICE_TEXT;
    request.Parameters.QueryDeviceText.DeviceTextType = type;
    request.Parameters.QueryDeviceText.LocaleId = 0x409;
    IO_STATUS_BLOCK result = SendStackRequest(pdo, request);
    std::u16string text = TakeString(result.Information);
    return NT_SUCCESS(result.Status) ? text : std::u16string();
}

std::vector<std::u16string> QueryIds(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    IO_STATUS_BLOCK result = QueryId(pdo, type);
    std::vector<std::u16string> ids = TakeMultiString(result.Information);
    return NT_SUCCESS(result.Status) ? ids : std::vector<std::u16string>();
}

// Capabilities as the PnP manager hands them to the stack: version 1, its size, no address or number.
bool QueryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities) {
    DEVICE_CAPABILITIES asked{};
    asked.Size = sizeof(asked);
    asked.Version = 1;
    asked.Address = asked.UINumber = 0xFFFFFFFF;
    IO_STACK_LOCATION request{};
    request.MajorFunction = IRP_MJ_PNP;
    request.MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    request.Parameters.DeviceCapabilities.Capabilities = &asked;
    if (!NT_SUCCESS(SendStackRequest(pdo, request).Status)) return false;
    *capabilities = asked;
    return true;
}

// A request whose answer (resource lists, bus information) is a pool block the PnP manager owns.
IO_STATUS_BLOCK SendAndFree(PDEVICE_OBJECT pdo, UCHAR minor, void* copy = nullptr, size_t size = 0) {
    IO_STATUS_BLOCK result = SendPnp(pdo, minor);
    if (result.Information) {
        if (copy && NT_SUCCESS(result.Status)) std::memcpy(copy, reinterpret_cast<void*>(result.Information), size);
        ExFreePoolWithTag(reinterpret_cast<PVOID>(result.Information), 0);
    }
    return result;
}

std::u16string InstancePathOf(DeviceNode* node, bool unique) {
    if (unique || node->Parent == Pnpm().Root) return node->DeviceId + u"\\" + node->InstanceId;
    // An instance id unique only on its bus gets a prefix of its bus's instance path.
    ULONG hash = 5381;
    for (char16_t c : Upcase(node->Parent->InstancePath)) hash = hash * 33 + c;
    char prefix[24];
    std::snprintf(prefix, sizeof(prefix), "1&%08x&0&", (unsigned)hash);
    return node->DeviceId + u"\\" + std::u16string(prefix, prefix + std::strlen(prefix)) + node->InstanceId;
}

// A new device: who it is, in the order Windows asks.
void IdentifyNode(DeviceNode* node) {
    PDEVICE_OBJECT pdo = node->Pdo;
    IO_STATUS_BLOCK device = QueryId(pdo, BusQueryDeviceID);
    std::u16string deviceId = TakeString(device.Information);
    if (!NT_SUCCESS(device.Status) || deviceId.empty()) {
        Locked([&] { node->Problem = NT_SUCCESS(device.Status) ? STATUS_UNSUCCESSFUL : device.Status; });
        return;
    }
    DEVICE_CAPABILITIES capabilities{};
    bool haveCapabilities = QueryCapabilities(pdo, &capabilities);
    IO_STATUS_BLOCK instance = QueryId(pdo, BusQueryInstanceID);
    std::u16string instanceId = TakeString(instance.Information);
    if (!NT_SUCCESS(instance.Status)) instanceId.clear();
    std::vector<std::u16string> hardware = QueryIds(pdo, BusQueryHardwareIDs);
    std::vector<std::u16string> compatible = QueryIds(pdo, BusQueryCompatibleIDs);
    std::u16string description = QueryText(pdo, DeviceTextDescription);
    std::u16string location = QueryText(pdo, DeviceTextLocationInformation);
    PNP_BUS_INFORMATION bus{};
    bool haveBus = NT_SUCCESS(SendAndFree(pdo, IRP_MN_QUERY_BUS_INFORMATION, &bus, sizeof(bus)).Status);
    SendAndFree(pdo, IRP_MN_QUERY_RESOURCES);
    SendAndFree(pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    SendPnp(pdo, IRP_MN_DEVICE_ENUMERATED);
    Locked([&] {
        node->DeviceId = deviceId;
        node->InstanceId = instanceId;
        if (haveCapabilities) node->Capabilities = capabilities;
        node->HardwareIds = hardware;
        node->CompatibleIds = compatible;
        node->Description = description;
        node->Location = location;
        node->HasBusInformation = haveBus;
        node->BusInformation = bus;
        node->InstancePath = InstancePathOf(node, haveCapabilities && capabilities.UniqueID);
        node->State = DeviceNodeState::Initialized;
    });
}

// Sends REMOVE_DEVICE to a stack whose drivers were added and failed (AddDevice or start).
void TearDownStack(DeviceNode* node, NTSTATUS problem, DeviceNodeState state) {
    if (node->Pdo->AttachedDevice) SendPnp(node->Pdo, IRP_MN_REMOVE_DEVICE);
    Locked([&] {
        node->Problem = problem;
        node->State = state;
    });
}

// Unlinks a node that is gone from the tree and drops its reference on its device.
void DeleteNode(DeviceNode* node) {
    Locked([&] {
        auto& siblings = node->Parent->Children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        node->Pdo->DeviceObjectExtension->DeviceNode = nullptr;
    });
    ObDereferenceObject(node->Pdo);
    delete node;
}

void CollectSubtree(DeviceNode* node, std::vector<DeviceNode*>* order) {
    for (DeviceNode* child : node->Children) CollectSubtree(child, order);
    order->push_back(node);
}

} // namespace

bool HasRunningDrivers(DeviceNodeState state) {
    return state == DeviceNodeState::Started || state == DeviceNodeState::QueryStopped ||
           state == DeviceNodeState::Stopped || state == DeviceNodeState::QueryRemoved;
}

void EnumerateBus(DeviceNode* node) {
    if (node->State != DeviceNodeState::Started) return;
    std::vector<PDEVICE_OBJECT> reported;
    if (!QueryRelations(node->Pdo, BusRelations, &reported)) return;
    std::vector<DeviceNode*> fresh, seen;
    for (PDEVICE_OBJECT pdo : reported) {
        DeviceNode* known = NodeOf(pdo);
        bool listed = std::find(seen.begin(), seen.end(), known) != seen.end();
        if (known && known->Parent == node && !listed) {
            seen.push_back(known);
            ObDereferenceObject(pdo); // the node holds its reference already
            continue;
        }
        if (known) { // reported twice, or by another bus
            ObDereferenceObject(pdo);
            continue;
        }
        auto* child = new DeviceNode;
        child->Parent = node;
        child->Pdo = pdo; // takes the list's reference
        Locked([&] {
            pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
            pdo->DeviceObjectExtension->DeviceNode = child;
            node->Children.push_back(child);
        });
        fresh.push_back(child);
        seen.push_back(child);
    }
    std::vector<DeviceNode*> gone;
    for (DeviceNode* child : node->Children) {
        if (std::find(seen.begin(), seen.end(), child) == seen.end()) gone.push_back(child);
    }
    for (DeviceNode* child : gone) RemoveGoneNode(child);
    for (DeviceNode* child : fresh) {
        IdentifyNode(child);
        if (child->State == DeviceNodeState::Initialized) AddDriversAndStart(child);
    }
}

void AddDriversAndStart(DeviceNode* node) {
    NodeDrivers drivers;
    if (!FindNodeDrivers(node, &drivers)) {
        // A device that may run without a function driver is started raw.
        if (node->Capabilities.RawDeviceOK) {
            SetState(node, DeviceNodeState::DriversAdded);
            return StartNode(node);
        }
        Locked([&] { node->Problem = STATUS_NOT_FOUND; });
        return;
    }
    Locked([&] { node->Service = drivers.Service; });
    std::vector<std::u16string> order = drivers.LowerFilters;
    order.push_back(drivers.Service);
    order.insert(order.end(), drivers.UpperFilters.begin(), drivers.UpperFilters.end());
    std::vector<PDRIVER_OBJECT> loaded;
    for (const std::u16string& service : order) {
        PDRIVER_OBJECT driver = StartedDriver(service);
        if (!driver) break;
        loaded.push_back(driver);
    }
    NTSTATUS status = loaded.size() == order.size() ? STATUS_SUCCESS : STATUS_DRIVER_UNABLE_TO_LOAD;
    for (size_t i = 0; i < loaded.size() && NT_SUCCESS(status); i++) {
        PDRIVER_ADD_DEVICE add = loaded[i]->DriverExtension->AddDevice;
        bool function = i == drivers.LowerFilters.size();
        if (!add) {
            if (function) status = STATUS_NOT_SUPPORTED; // not a PnP driver: it cannot drive the device
            continue;
        }
        status = add(loaded[i], node->Pdo);
    }
    for (PDRIVER_OBJECT driver : loaded) ObDereferenceObject(driver);
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_DRIVER_UNABLE_TO_LOAD) {
            Locked([&] { node->Problem = status; }); // waits for its drivers to start
            return;
        }
        return TearDownStack(node, status, DeviceNodeState::Initialized);
    }
    Locked([&] {
        node->Problem = STATUS_SUCCESS;
        node->State = DeviceNodeState::DriversAdded;
    });
    StartNode(node);
}

void StartNode(DeviceNode* node) {
    SendAndFree(node->Pdo, IRP_MN_FILTER_RESOURCE_REQUIREMENTS);
    IO_STACK_LOCATION start{};
    start.MajorFunction = IRP_MJ_PNP;
    start.MinorFunction = IRP_MN_START_DEVICE;
    start.Parameters.StartDevice.AllocatedResources = nullptr; // virtual devices have no resources
    start.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    NTSTATUS status = SendStackRequest(node->Pdo, start).Status;
    if (!NT_SUCCESS(status)) {
        SendPnp(node->Pdo, IRP_MN_REMOVE_DEVICE); // a failed start is followed by a removal
        Locked([&] {
            node->Problem = status;
            node->State = DeviceNodeState::Removed;
        });
        return;
    }
    Locked([&] {
        node->Problem = STATUS_SUCCESS;
        node->State = DeviceNodeState::Started;
    });
    DEVICE_CAPABILITIES capabilities{};
    if (QueryCapabilities(node->Pdo, &capabilities)) Locked([&] { node->Capabilities = capabilities; });
    QueryDeviceState(node);
    EnumerateBus(node);
}

void QueryDeviceState(DeviceNode* node) {
    if (node->State != DeviceNodeState::Started) return;
    IO_STATUS_BLOCK result = SendPnp(node->Pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
    if (NT_SUCCESS(result.Status)) Locked([&] { node->DeviceState = (PNP_DEVICE_STATE)result.Information; });
}

void RemoveGoneNode(DeviceNode* node) {
    Locked([&] { node->Reported = false; });
    for (DeviceNode* child : std::vector<DeviceNode*>(node->Children.rbegin(), node->Children.rend()))
        RemoveGoneNode(child);
    if (HasRunningDrivers(node->State)) {
        SendPnp(node->Pdo, IRP_MN_SURPRISE_REMOVAL);
        SetState(node, DeviceNodeState::SurpriseRemoved);
    }
    // Also a device removed before (disabled) while reported: its bus deletes it only now.
    SendPnp(node->Pdo, IRP_MN_REMOVE_DEVICE);
    DeleteNode(node);
}

NTSTATUS RemoveReportedNode(DeviceNode* node) {
    std::vector<DeviceNode*> order; // children before their parents, the node last
    CollectSubtree(node, &order);
    std::vector<PDEVICE_OBJECT> relations;
    QueryRelations(node->Pdo, RemovalRelations, &relations);
    DropRelations(relations);
    std::vector<DeviceNode*> queried;
    for (DeviceNode* n : order) {
        if (n->State == DeviceNodeState::Removed) continue;
        queried.push_back(n);
        NTSTATUS status = SendPnp(n->Pdo, IRP_MN_QUERY_REMOVE_DEVICE).Status;
        if (!NT_SUCCESS(status)) {
            // Every stack asked is told the removal is off, the one that refused too.
            for (DeviceNode* q : queried) {
                SendPnp(q->Pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
                if (q->State == DeviceNodeState::QueryRemoved) SetState(q, q->StateBeforeQuery);
            }
            return status;
        }
        Locked([&] {
            n->StateBeforeQuery = n->State;
            n->State = DeviceNodeState::QueryRemoved;
        });
    }
    for (DeviceNode* n : queried) {
        SendPnp(n->Pdo, IRP_MN_REMOVE_DEVICE);
        if (n == node) {
            SetState(n, DeviceNodeState::Removed);
        } else {
            Locked([&] { n->Reported = false; }); // its bus is gone; it is enumerated again at the next start
            DeleteNode(n);
        }
    }
    // Nodes below that were removed before go with the node's drivers too.
    for (DeviceNode* n : order) {
        if (n != node && std::find(queried.begin(), queried.end(), n) == queried.end()) DeleteNode(n);
    }
    return STATUS_SUCCESS;
}

} // namespace ntos
