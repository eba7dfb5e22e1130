// Queueing a volume's work items.
#include "VolumeWork.h"

namespace {
constexpr ULONG TAG_WORK_ITEM = 0x20202058;
}

NTSTATUS QueueVolumeWork(WORK_ROUTINE Routine, VolumeObject* Volume) {
    auto* record =
        static_cast<WorkItemContext*>(PoolAllocateRoutine(sizeof(WorkItemContext), TAG_WORK_ITEM, NonPagedPoolNx));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    // If initialization fails, the record is freed here and nothing is queued.
    NTSTATUS status = InitWorkItemContext(record, FALSE, Routine, Volume);
    if (!NT_SUCCESS(status)) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&record));
        return status;
    }
    // The call returns as soon as the item is queued; Routine runs later on a system worker
    // thread.
    ExQueueWorkItem(&record->Item, DelayedWorkQueue);
    return STATUS_SUCCESS;
}
