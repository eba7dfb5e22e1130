// What a user or the system asks of a device (stop for a rebalance, disable, enable, eject), carried out
// on the PnP thread as Windows sequences the requests; a refused query is cancelled on the device.
#include "PnpManager.h"

namespace ntos {
namespace {

using sim::DeviceAction;
using sim::DeviceNodeState;

void SetState(DeviceNode* node, DeviceNodeState state) {
    std::lock_guard<std::mutex> guard(Pnpm().Lock);
    node->State = state;
}

// QUERY_STOP, cancelled when refused; true when the device accepted.
NTSTATUS QueryStop(DeviceNode* node) {
    NTSTATUS status = SendPnp(node->Pdo, IRP_MN_QUERY_STOP_DEVICE).Status;
    if (!NT_SUCCESS(status)) {
        SendPnp(node->Pdo, IRP_MN_CANCEL_STOP_DEVICE);
        return status;
    }
    SetState(node, DeviceNodeState::QueryStopped);
    return STATUS_SUCCESS;
}

NTSTATUS CarryOut(DeviceNode* node, DeviceAction action) {
    bool started = node->State == DeviceNodeState::Started;
    switch (action) {
    case DeviceAction::CancelStop: {
        if (!started) return STATUS_INVALID_DEVICE_STATE;
        NTSTATUS status = QueryStop(node);
        if (!NT_SUCCESS(status)) return status;
        SendPnp(node->Pdo, IRP_MN_CANCEL_STOP_DEVICE);
        SetState(node, DeviceNodeState::Started);
        return STATUS_SUCCESS;
    }
    case DeviceAction::Rebalance: {
        if (!started) return STATUS_INVALID_DEVICE_STATE;
        NTSTATUS status = QueryStop(node);
        if (!NT_SUCCESS(status)) return status;
        SendPnp(node->Pdo, IRP_MN_STOP_DEVICE);
        SetState(node, DeviceNodeState::Stopped);
        StartNode(node); // the new (here: still empty) resources
        return node->Problem;
    }
    case DeviceAction::CancelRemove: {
        if (!started) return STATUS_INVALID_DEVICE_STATE;
        std::vector<PDEVICE_OBJECT> relations;
        QueryRelations(node->Pdo, RemovalRelations, &relations);
        DropRelations(relations);
        NTSTATUS status = SendPnp(node->Pdo, IRP_MN_QUERY_REMOVE_DEVICE).Status;
        SendPnp(node->Pdo, IRP_MN_CANCEL_REMOVE_DEVICE); // also after a refusal
        return status;
    }
    case DeviceAction::Disable:
        if (node->State == DeviceNodeState::Removed) return STATUS_SUCCESS;
        return RemoveReportedNode(node);
    case DeviceAction::Enable:
        if (node->State != DeviceNodeState::Removed) return STATUS_INVALID_DEVICE_STATE;
        AddDriversAndStart(node);
        return node->Problem;
    case DeviceAction::Eject: {
        std::vector<PDEVICE_OBJECT> relations;
        QueryRelations(node->Pdo, EjectionRelations, &relations);
        DropRelations(relations);
        if (node->State != DeviceNodeState::Removed) {
            NTSTATUS status = RemoveReportedNode(node);
            if (!NT_SUCCESS(status)) return status;
        }
        // The drivers are gone: the request reaches the bus's physical device.
        NTSTATUS status = SendPnp(node->Pdo, IRP_MN_EJECT).Status;
        EnumerateBus(node->Parent);
        return status;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

} // namespace
} // namespace ntos

namespace sim {

NTSTATUS RequestDeviceAction(PDEVICE_OBJECT pdo, DeviceAction action) {
    using namespace ntos;
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    RunAndWait([&] {
        if (DeviceNode* node = NodeOf(pdo)) status = CarryOut(node, action);
    });
    return status;
}

} // namespace sim
