// The PnP manager's device tree and its thread: device actions are queued by drivers (relations and state
// invalidated) and by the system, and run one at a time at PASSIVE_LEVEL on the PnP thread, which sends
// the PnP and power requests and waits for each.
#include "PnpManager.h"

#include <sim/Verifier.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace ntos {

PETHREAD CreateThreadObject(PEPROCESS process, bool system);
void SetCurrentThread(PETHREAD thread);

namespace {

// True only on the PnP thread, so RunAndWait runs an action there directly instead of queueing it
// and waiting on itself.
thread_local bool t_OnPnpThread = false;

// Takes one action at a time from the queue and runs it without the lock, so actions can queue
// more work; Busy marks a running action for PnpIdle and WaitForPlugPlay.
void PnpThreadMain(Kernel* k, PETHREAD self) {
    SetCurrentThread(self);
    t_OnPnpThread = true;
    PnpManagerState& p = *k->PnpManager;
    std::unique_lock<std::mutex> lock(p.Lock);
    for (;;) {
        // The thread leaves the RunningThreads count while it waits and rejoins it when woken.
        k->RunningThreads--;
        p.Changed.wait(lock, [&] { return p.Stopping || !p.Actions.empty(); });
        k->RunningThreads++;
        if (p.Stopping) break;
        auto action = std::move(p.Actions.front());
        p.Actions.pop_front();
        p.Busy = true;
        lock.unlock();
        action();
        // An action must return at PASSIVE_LEVEL; any other IRQL stops the system.
        if (self->Tcb.Irql != PASSIVE_LEVEL)
            sim::Stop(IRQL_NOT_LESS_OR_EQUAL, self->Tcb.Irql, "PnP action ended above PASSIVE_LEVEL");
        lock.lock();
        p.Busy = false;
        // Each finished action wakes RunAndWait and WaitForPlugPlay, which check their own
        // conditions.
        p.Changed.notify_all();
    }
    k->RunningThreads--;
    lock.unlock();
    Dereference(self);
}

// Signals the waiting sender and returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP is left for
// SendStackRequest to read its IoStatus and free it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

PnpManagerState& Pnpm() { return *K().PnpManager; }

DeviceNode* NodeOf(PDEVICE_OBJECT device) {
    // A null device gives null; otherwise the node stored in the device object's extension.
    return device ? static_cast<DeviceNode*>(device->DeviceObjectExtension->DeviceNode) : nullptr;
}

void QueueDeviceAction(std::function<void()> action) {
    PnpManagerState& p = Pnpm();
    std::lock_guard<std::mutex> guard(p.Lock);
    // Once stopping, new actions are dropped without a word.
    if (p.Stopping) return;
    p.Actions.push_back(std::move(action));
    p.Changed.notify_all();
}

void RunAndWait(std::function<void()> action) {
    // Outside the PnP thread the action is queued and the caller waits until it has run, or until
    // the manager stops, in which case it may never run.
    if (t_OnPnpThread) return action();
    PnpManagerState& p = Pnpm();
    // done is shared with the queued action and set under the lock, so the waiter sees it in the
    // same wait that Changed wakes.
    auto done = std::make_shared<bool>(false);
    QueueDeviceAction([action = std::move(action), done, &p] {
        action();
        std::lock_guard<std::mutex> guard(p.Lock);
        *done = true;
    });
    std::unique_lock<std::mutex> lock(p.Lock);
    p.Changed.wait(lock, [&] { return *done || p.Stopping; });
}

// Sends a request to the top of the stack above the PDO and waits for it; preset is the IoStatus a
// driver sees before any driver sets it.
IO_STATUS_BLOCK SendStackRequest(PDEVICE_OBJECT pdo, const IO_STACK_LOCATION& request, ULONG_PTR information,
                                 NTSTATUS preset) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "PnP request sent above PASSIVE_LEVEL");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        Dereference(top);
        return {{STATUS_INSUFFICIENT_RESOURCES}, 0};
    }
    irp->IoStatus.Status = preset;
    irp->IoStatus.Information = information;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Only the fields before DeviceObject are copied: the major and minor codes, flags, control
    // and parameters.
    std::memcpy(next, &request, FIELD_OFFSET(IO_STACK_LOCATION, DeviceObject));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // The wait holds whether IoCallDriver completed the IRP at once or left it pending.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IO_STATUS_BLOCK result = irp->IoStatus;
    IoFreeIrp(irp);
    Dereference(top);
    return result;
}

IO_STATUS_BLOCK SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR information) {
    IO_STACK_LOCATION request{};
    request.MajorFunction = IRP_MJ_PNP;
    request.MinorFunction = minor;
    return SendStackRequest(pdo, request, information);
}

bool QueryRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type, std::vector<PDEVICE_OBJECT>* devices) {
    IO_STACK_LOCATION request{};
    request.MajorFunction = IRP_MJ_PNP;
    request.MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    request.Parameters.QueryDeviceRelations.Type = type;
    // A relations list comes back in Information; its objects are referenced and become the
    // caller's, the list itself is freed here.
    IO_STATUS_BLOCK result = SendStackRequest(pdo, request);
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(result.Information);
    if (list) {
        for (ULONG i = 0; i < list->Count; i++) devices->push_back(list->Objects[i]);
        ExFreePoolWithTag(list, 0);
    }
    if (!NT_SUCCESS(result.Status) || !list) {
        DropRelations(*devices); // a failed answer's list is not used
        return false;
    }
    return true;
}

void DropRelations(std::vector<PDEVICE_OBJECT>& devices) {
    for (PDEVICE_OBJECT device : devices) ObDereferenceObject(device);
    devices.clear();
}

void InitPnpManager(Kernel& k) {
    // The tree starts with one started node, HTREE\ROOT\0, over the tree's root device.
    k.PnpManager = new PnpManagerState;
    k.PnpManager->Driver = CreateRootEnumerator();
    PDEVICE_OBJECT root = CreateTreeRootDevice();
    auto* node = new DeviceNode;
    node->Pdo = root;
    node->DeviceId = u"HTREE\\ROOT";
    node->InstanceId = u"0";
    node->InstancePath = u"HTREE\\ROOT\\0";
    node->State = sim::DeviceNodeState::Started;
    root->DeviceObjectExtension->DeviceNode = node;
    k.PnpManager->Root = node;
}

void StartPnpManager(Kernel& k) {
    // Root device keys are swept before the thread starts, and the root enumeration is the first
    // action queued.
    SweepRootDeviceKeys();
    PETHREAD t = CreateThreadObject(k.SystemProcess, true);
    k.RunningThreads++;
    std::thread(PnpThreadMain, &k, t).detach();
    // The devices the registry keeps under Enum\Root are enumerated at boot.
    QueueDeviceAction([] { EnumerateBus(Pnpm().Root); });
}

void StopPnpManager(Kernel& k) {
    std::lock_guard<std::mutex> guard(k.PnpManager->Lock);
    k.PnpManager->Stopping = true;
    // Queued actions are dropped; the thread ends after any action already running, and waiters in
    // RunAndWait are woken.
    k.PnpManager->Actions.clear();
    k.PnpManager->Changed.notify_all();
}

bool PnpIdle(Kernel& k) {
    std::lock_guard<std::mutex> guard(k.PnpManager->Lock);
    // Idle means nothing queued and nothing running.
    return k.PnpManager->Actions.empty() && !k.PnpManager->Busy;
}

namespace {
void OfferDriver(DeviceNode* node, const std::u16string& service) {
    // Children are visited first, over a copy of the list, since starting a device can change its
    // parent's children.
    for (DeviceNode* child : std::vector<DeviceNode*>(node->Children)) OfferDriver(child, service);
    // Only a reported node that has not started yet is offered the driver, and only when the
    // service is its function driver or one of its filters.
    if (node->State != sim::DeviceNodeState::Initialized || !node->Reported) return;
    NodeDrivers drivers;
    if (!FindNodeDrivers(node, &drivers)) return;
    bool uses = Upcase(drivers.Service) == Upcase(service);
    for (auto* list : {&drivers.LowerFilters, &drivers.UpperFilters}) {
        for (const auto& filter : *list) uses = uses || Upcase(filter) == Upcase(service);
    }
    if (uses) AddDriversAndStart(node);
}
} // namespace

// A driver that has just started gets the devices waiting for it, before the next driver of the boot
// starts (a bus is running before the drivers that depend on it).
void PnpDriverLoaded(PDRIVER_OBJECT driver) {
    std::u16string service = ToU16(&driver->DriverExtension->ServiceKeyName);
    // Runs on the PnP thread, directly when already there, so the devices are started before this
    // returns.
    RunAndWait([service] { OfferDriver(Pnpm().Root, service); });
}

} // namespace ntos

using namespace ntos;

extern "C" VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    if (Type != BusRelations) return; // the other types are asked when a removal or an eject needs them
    // The base PDO comes back referenced; a bus already waiting for enumeration is not queued
    // again, so repeated invalidations collapse into one pass.
    PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(DeviceObject);
    PnpManagerState& p = Pnpm();
    {
        std::lock_guard<std::mutex> guard(p.Lock);
        auto& pending = p.PendingRelations;
        if (p.Stopping || std::find(pending.begin(), pending.end(), pdo) != pending.end()) {
            ObDereferenceObject(pdo);
            return;
        }
        pending.push_back(pdo);
    }
    QueueDeviceAction([pdo, &p] {
        {
            std::lock_guard<std::mutex> guard(p.Lock);
            // The entry is erased before enumerating, so an invalidation during the enumeration
            // queues another pass.
            p.PendingRelations.erase(std::find(p.PendingRelations.begin(), p.PendingRelations.end(), pdo));
        }
        if (DeviceNode* node = NodeOf(pdo)) EnumerateBus(node);
        ObDereferenceObject(pdo);
    });
}

extern "C" VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject) {
    // The reference keeps the PDO alive until the queued action has run.
    ObReferenceObject(PhysicalDeviceObject);
    QueueDeviceAction([pdo = PhysicalDeviceObject] {
        if (DeviceNode* node = NodeOf(pdo)) QueryDeviceState(node);
        ObDereferenceObject(pdo);
    });
}

extern "C" VOID IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject) {
    ObReferenceObject(PhysicalDeviceObject);
    QueueDeviceAction([pdo = PhysicalDeviceObject] {
        sim::RequestDeviceAction(pdo, sim::DeviceAction::Eject);
        ObDereferenceObject(pdo);
    });
}

namespace sim {

void WaitForPlugPlay() {
    PnpManagerState& p = Pnpm();
    std::unique_lock<std::mutex> lock(p.Lock);
    // Returns once the queue is empty and no action runs, or the manager stops.
    p.Changed.wait(lock, [&] { return p.Stopping || (p.Actions.empty() && !p.Busy); });
}

bool QueryDeviceNode(PDEVICE_OBJECT pdo, DeviceNodeInfo* info) {
    // The node's values are copied under the lock, so the caller gets a consistent view.
    std::lock_guard<std::mutex> guard(Pnpm().Lock);
    DeviceNode* node = NodeOf(pdo);
    if (!node) return false;
    info->State = node->State;
    info->DeviceId = node->DeviceId;
    info->InstanceId = node->InstanceId;
    info->InstancePath = node->InstancePath;
    info->Description = node->Description;
    info->Location = node->Location;
    info->Service = node->Service;
    info->HardwareIds = node->HardwareIds;
    info->CompatibleIds = node->CompatibleIds;
    info->Capabilities = node->Capabilities;
    info->DeviceState = node->DeviceState;
    info->Problem = node->Problem;
    return true;
}

std::vector<PDEVICE_OBJECT> DeviceChildren(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(Pnpm().Lock);
    std::vector<PDEVICE_OBJECT> children;
    if (DeviceNode* node = NodeOf(pdo)) {
        for (DeviceNode* child : node->Children) children.push_back(child->Pdo);
    }
    return children;
}

IO_STATUS_BLOCK SendPnpRequest(PDEVICE_OBJECT pdo, IO_STACK_LOCATION request, ULONG_PTR information) {
    request.MajorFunction = IRP_MJ_PNP;
    IO_STATUS_BLOCK result{};
    // Sent from the PnP thread and waited for, as the PnP manager's own requests are.
    RunAndWait([&] { result = SendStackRequest(pdo, request, information); });
    return result;
}

IO_STATUS_BLOCK SendPowerRequest(PDEVICE_OBJECT pdo, IO_STACK_LOCATION request) {
    request.MajorFunction = IRP_MJ_POWER;
    IO_STATUS_BLOCK result{};
    // Power requests travel the same way as PnP ones: on the PnP thread, one at a time, waited
    // for.
    RunAndWait([&] { result = SendStackRequest(pdo, request); });
    return result;
}

} // namespace sim
