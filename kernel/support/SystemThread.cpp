// System threads: a start record carries the routine and its context to the new thread.
#include "SystemThread.h"

#include "PoolTags.h"

namespace {

struct ThreadStartRecord {
    PVOID Context;
    SYSTEM_THREAD_ROUTINE Routine;
};

VOID SystemThreadTrampoline(PVOID StartContext) {
    auto* record = static_cast<ThreadStartRecord*>(StartContext);
    PVOID context = record->Context;
    SYSTEM_THREAD_ROUTINE routine = record->Routine;
    PVOID block = record;
    PoolFreeRoutine(&block);
    PsTerminateSystemThread(routine(context));
}

} // namespace

NTSTATUS StartSystemThread(SYSTEM_THREAD_ROUTINE Routine, PVOID Context) {
    PAGED_CODE();
    if (!Routine) return STATUS_INVALID_PARAMETER;
    auto* record =
        static_cast<ThreadStartRecord*>(PoolAllocateRoutine(sizeof(ThreadStartRecord), TAG_OBJECT_NAME, PagedPool));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    record->Context = Context;
    record->Routine = Routine;
    HANDLE thread;
    NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SystemThreadTrampoline, record);
    if (!NT_SUCCESS(status)) {
        PVOID block = record;
        PoolFreeRoutine(&block);
        return status;
    }
    ZwClose(thread);
    return STATUS_SUCCESS;
}
