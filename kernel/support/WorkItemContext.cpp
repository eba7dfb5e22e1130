// Work items of the drivers.
#include "WorkItemContext.h"

VOID WorkItemTrampoline(PVOID Record) {
    auto* record = static_cast<WorkItemContext*>(Record);
    record->Routine(record->Context);
    if (record->WaiterOwnsRecord) {
        KeSetEvent(&record->Done, IO_NO_INCREMENT, FALSE);
    } else {
        PVOID block = record;
        PoolFreeRoutine(&block);
    }
}

NTSTATUS InitWorkItemContext(WorkItemContext* Record, BOOLEAN WaiterOwnsRecord, WORK_ROUTINE Routine, PVOID Context) {
    if (!Record || !Routine) return STATUS_INVALID_PARAMETER;
    Record->WaiterOwnsRecord = WaiterOwnsRecord ? 1 : 0;
    if (Record->WaiterOwnsRecord) KeInitializeEvent(&Record->Done, NotificationEvent, FALSE);
    ExInitializeWorkItem(&Record->Item, WorkItemTrampoline, Record);
    // The list link is cleared after ExInitializeWorkItem.
    Record->Item.List.Blink = nullptr;
    Record->Routine = Routine;
    Record->Context = Context;
    return STATUS_SUCCESS;
}
