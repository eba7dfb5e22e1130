// Calls into the engine, counted by the child's engine gate so that the engine's removal of a child can
// wait for the calls in flight.
#include "EngineCalls.h"

namespace {

// Enters the gate; FALSE when the child is missing or its gate is drained.
BOOLEAN EnterEngine(ChildRecord* Child) {
    if (ChildHasFlags(Child, CHILD_MISSING)) return FALSE;
    if (!NT_SUCCESS(IoAcquireRemoveLock(&Child->EngineGate, nullptr))) return FALSE;
    // Missing may have been set after the first test; the drain that follows it waits for this call.
    if (ChildHasFlags(Child, CHILD_MISSING)) {
        IoReleaseRemoveLock(&Child->EngineGate, nullptr);
        return FALSE;
    }
    return TRUE;
}

VOID LeaveEngine(ChildRecord* Child) { IoReleaseRemoveLock(&Child->EngineGate, nullptr); }

} // namespace

NTSTATUS NotifyEngine(ChildRecord* Child, ULONG NotifyCode, ULONGLONG Extra) {
    DISKBUS_NOTIFY_ROUTINE notify = BusDriver.EngineCallbacks.Notify;
    if (!notify) return STATUS_DEVICE_NOT_READY;
    if (!EnterEngine(Child)) return STATUS_DELETE_PENDING;
    DISKBUS_NOTIFY_RECORD record{};
    record.EngineContext = Child->EngineContext;
    record.ChildNumber = Child->ChildNumber;
    record.Extra = Extra;
    NTSTATUS status = notify(NotifyCode, &record);
    LeaveEngine(Child);
    return status;
}

NTSTATUS QueryEngine(ChildRecord* Child, ULONG QueryCode, PVOID Reply) {
    DISKBUS_QUERY_ROUTINE query = BusDriver.EngineCallbacks.Query;
    if (!query) return STATUS_NOT_SUPPORTED;
    if (!EnterEngine(Child)) return STATUS_DELETE_PENDING;
    NTSTATUS status = query(Child->EngineContext, QueryCode, Reply);
    LeaveEngine(Child);
    return status;
}

NTSTATUS TransferWithEngine(ChildRecord* Child, BOOLEAN Write, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                            PIO_STATUS_BLOCK IoStatus) {
    DISKBUS_TRANSFER_ROUTINE transfer = Write ? BusDriver.EngineCallbacks.Write : BusDriver.EngineCallbacks.Read;
    if (!transfer) return STATUS_NOT_SUPPORTED;
    if (!EnterEngine(Child)) return STATUS_DELETE_PENDING;
    NTSTATUS status = transfer(Child->EngineContext, ByteOffset, Length, Buffer, IoStatus);
    LeaveEngine(Child);
    return status;
}

NTSTATUS AskEngineCanRemove(ChildRecord* Child) {
    DISKBUS_CAN_REMOVE_INFO answer{};
    NTSTATUS status = QueryEngine(Child, DISKBUS_QUERY_CAN_REMOVE, &answer);
    if (status == STATUS_DELETE_PENDING) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    return answer.CanRemove ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

VOID CloseEngineGate(ChildRecord* Child) {
    KeWaitForSingleObject(&Child->Head.Mutex, Executive, KernelMode, FALSE, nullptr);
    BOOLEAN first = !ChildHasFlags(Child, CHILD_ENGINE_CLOSED);
    SetChildFlags(Child, CHILD_MISSING | CHILD_ENGINE_CLOSED);
    KeReleaseMutex(&Child->Head.Mutex, FALSE);
    // The wait gives back a hold of its caller's, taken here.
    if (first && NT_SUCCESS(IoAcquireRemoveLock(&Child->EngineGate, nullptr)))
        IoReleaseRemoveLockAndWait(&Child->EngineGate, nullptr);
}
