// The power manager: the routines drivers use with power requests, and the system's power transitions.
// A sleeping state is queried on every device with running drivers, children before their parents, then
// set in the same order; waking sets the working state parents first; at power-off the shutdown state is
// set children first without a query. The requests go on the PnP thread, which keeps the tree still.
#include "PnpManager.h"

#include <sim/Verifier.h>

#include <algorithm>

namespace ntos {
namespace {

using sim::DeviceNodeState;

// The devices to power, children before their parents (the tree's own root is not one).
void PowerOrder(DeviceNode* node, std::vector<DeviceNode*>* order) {
    // Children are added before their node, so for Root→A→B the order is B, A. A node without
    // running drivers is left out, but its children are still visited.
    for (DeviceNode* child : node->Children) PowerOrder(child, order);
    if (node != Pnpm().Root && HasRunningDrivers(node->State)) order->push_back(node);
}

// A sleeping state gives Sleep, and Hibernate and Shutdown give their own actions. Any other
// target takes its action from the state being left: waking from Hibernate gives
// PowerActionHibernate, and from Working gives None. The inner call passes Working as from, so it
// recurses at most once.
POWER_ACTION ActionOf(SYSTEM_POWER_STATE state, SYSTEM_POWER_STATE from) {
    switch (state) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3: return PowerActionSleep;
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdownOff;
    default: return from == PowerSystemWorking ? PowerActionNone : ActionOf(from, PowerSystemWorking);
    }
}

// The status is preset to STATUS_NOT_SUPPORTED. A stack that leaves it there therefore fails a
// query, and Transition counts that as a refusal.
NTSTATUS SendSystemPower(DeviceNode* node, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    IO_STACK_LOCATION request{};
    request.MajorFunction = IRP_MJ_POWER;
    request.MinorFunction = minor;
    request.Parameters.Power.Type = SystemPowerState;
    request.Parameters.Power.State.SystemState = state;
    request.Parameters.Power.ShutdownType = action;
    return SendStackRequest(node->Pdo, request).Status;
}

NTSTATUS Transition(SYSTEM_POWER_STATE target) {
    PnpManagerState& p = Pnpm();
    SYSTEM_POWER_STATE from = p.SystemState;
    std::vector<DeviceNode*> order;
    PowerOrder(p.Root, &order);
    POWER_ACTION action = ActionOf(target, from);
    // Waking walks the order backwards, parents before children. A system already working gets no
    // requests.
    if (target == PowerSystemWorking) {
        if (from == PowerSystemWorking) return STATUS_SUCCESS;
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            SendSystemPower(*it, IRP_MN_SET_POWER, PowerSystemWorking, action);
    } else if (target == PowerSystemShutdown) {
        // Shutdown is allowed from any state, has no query, and ignores what each device answers.
        for (DeviceNode* node : order) SendSystemPower(node, IRP_MN_SET_POWER, target, action);
    } else {
        // Sleep is entered only from the working state; going from one sleeping state to another
        // is refused.
        if (from != PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
        std::vector<DeviceNode*> queried;
        for (DeviceNode* node : order) {
            // The node is recorded before it is asked, so a device that refuses is also told the
            // system stays working.
            queried.push_back(node);
            NTSTATUS status = SendSystemPower(node, IRP_MN_QUERY_POWER, target, action);
            if (!NT_SUCCESS(status)) {
                // The devices asked, the one that refused too, are told the system stays working.
                for (auto it = queried.rbegin(); it != queried.rend(); ++it)
                    SendSystemPower(*it, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
                // The refusal's status is returned and SystemState keeps its old value.
                return status;
            }
        }
        // Statuses of the set requests are ignored: once every query succeeded, the new state is
        // recorded.
        for (DeviceNode* node : order) SendSystemPower(node, IRP_MN_SET_POWER, target, action);
    }
    // SystemState is written under Lock because SystemPowerState reads it from other threads.
    std::lock_guard<std::mutex> guard(p.Lock);
    p.SystemState = target;
    return STATUS_SUCCESS;
}

// Carries the caller's completion routine and context through the IRP. Top is the reference that
// IoGetAttachedDeviceReference took, and it is dropped when the IRP completes.
struct PowerRequest {
    PDEVICE_OBJECT Device;
    PDEVICE_OBJECT Top; // referenced while the request runs
    UCHAR Minor;
    POWER_STATE State;
    PREQUEST_POWER_COMPLETE Completion;
    PVOID Context;
};

NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<PowerRequest*>(context);
    // The completion routine gets the device that was asked, not the top of its stack.
    if (request->Completion)
        request->Completion(request->Device, request->Minor, request->State, request->Context, &irp->IoStatus);
    IoFreeIrp(irp);
    ObDereferenceObject(request->Top);
    delete request;
    // The IRP is already freed, so completion must go no further up.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

void PowerOffDevices(Kernel&) {
    // The shutdown transition runs on the PnP thread and is waited for; its status is not kept.
    // This must not be called on that thread.
    RunAndWait([] { Transition(PowerSystemShutdown); });
}

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

extern "C" VOID PoStartNextPowerIrp(PIRP) {}

extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    // PowerFlags keeps the device state in bits 0-3 and the system state in bits 4-7.
    ULONG* flags = &DeviceObject->DeviceObjectExtension->PowerFlags;
    ULONG shift = Type == DevicePowerState ? 0 : 4;
    ULONG before = __atomic_load_n(flags, __ATOMIC_ACQUIRE);
    ULONG value = Type == DevicePowerState ? (ULONG)State.DeviceState : (ULONG)State.SystemState;
    // Only this type's four bits are replaced; a failed exchange reloads before and retries. With
    // flags 0x21, setting device state 4 gives 0x24 and returns previous device state 1.
    while (!__atomic_compare_exchange_n(flags, &before, (before & ~(0xFu << shift)) | ((value & 0xF) << shift), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {}
    POWER_STATE previous;
    if (Type == DevicePowerState)
        previous.DeviceState = (DEVICE_POWER_STATE)((before >> shift) & 0xF);
    else
        previous.SystemState = (SYSTEM_POWER_STATE)((before >> shift) & 0xF);
    return previous;
}

extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    // Only set, query and wait-wake may be requested.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "PoRequestPowerIrp above DISPATCH_LEVEL");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // The IRP is sized for the stack under the top device, which stays referenced until
    // PowerRequestDone.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // Wait-wake carries a system state; set and query always carry a device power state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    auto* request = new PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    // The IRP is handed back before it is sent, and it may be completed and freed before this
    // returns.
    if (Irp) *Irp = irp;
    PoCallDriver(top, irp);
    // The driver's own return value is dropped; the result arrives only through the completion
    // routine.
    return STATUS_PENDING;
}

namespace sim {

NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state) {
    // Only states strictly between Unspecified and Shutdown are taken; shutdown goes through
    // PowerOffDevices alone.
    if (state <= PowerSystemUnspecified || state >= PowerSystemShutdown) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    // The lambda writes status by reference, which is valid because RunAndWait waits for the
    // action to finish.
    RunAndWait([&] { status = Transition(state); });
    return status;
}

SYSTEM_POWER_STATE SystemPowerState() {
    std::lock_guard<std::mutex> guard(Pnpm().Lock);
    return Pnpm().SystemState;
}

} // namespace sim
