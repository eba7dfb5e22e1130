// Short jobs on the system worker threads, with an optional wait for their end.
#pragma once

#include "LibraryState.h"

typedef VOID (*WORK_ROUTINE)(PVOID Context);

// Built by the caller (NonPagedPoolNx, tag 0x20202058) and queued with ExQueueWorkItem(&Item,
// DelayedWorkQueue) after InitWorkItemContext.
struct WorkItemContext {
    BOOLEAN WaiterOwnsRecord; // 0: the work item frees the record; 1: it sets Done and the waiter frees it
    KEVENT Done;              // notification event, initialised only when WaiterOwnsRecord is 1
    WORK_QUEUE_ITEM Item;
    WORK_ROUTINE Routine;
    PVOID Context;
};
static_assert(sizeof(WorkItemContext) == 80);

// The WORK_QUEUE_ITEM routine: runs the record's routine, then sets Done or frees the record.
VOID WorkItemTrampoline(PVOID Record);

// Fills a record: link cleared, WorkerRoutine WorkItemTrampoline, Parameter the record itself.
NTSTATUS InitWorkItemContext(WorkItemContext* Record, BOOLEAN WaiterOwnsRecord, WORK_ROUTINE Routine, PVOID Context);
