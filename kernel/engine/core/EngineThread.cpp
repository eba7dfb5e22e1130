// Engine threads: a start record carries the routine and its context to the new thread.
#include "EngineThread.h"

#include "EngineTags.h"
#include "LibraryState.h"
#include "TaggedReference.h"

namespace {

// Lives on the creator's side until the new thread has taken what it needs and, when asked, a reference on
// itself: that reference cannot fail, so once the thread runs the start reports success.
struct EngineThreadStart {
    ENGINE_THREAD_ROUTINE Routine;
    PVOID Context;
    BOOLEAN WantThread;
    PETHREAD Thread;
    KEVENT Started;
};

VOID EngineThreadMain(PVOID StartContext) {
    auto* start = static_cast<EngineThreadStart*>(StartContext);
    ENGINE_THREAD_ROUTINE routine = start->Routine;
    PVOID context = start->Context;
    if (start->WantThread) {
        start->Thread = PsGetCurrentThread();
        ReferenceObjectTagged(start->Thread);
    }
    KeSetEvent(&start->Started, IO_NO_INCREMENT, FALSE); // the record is the creator's again
    routine(context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS StartEngineThread(ENGINE_THREAD_ROUTINE Routine, PVOID Context, PETHREAD* Thread) {
    PAGED_CODE();
    if (!Routine) return STATUS_INVALID_PARAMETER;
    auto* start = static_cast<EngineThreadStart*>(
        PoolAllocateRoutine(sizeof(EngineThreadStart), TAG_ENGINE_THREAD, NonPagedPoolNx));
    if (!start) return STATUS_INSUFFICIENT_RESOURCES;
    start->Routine = Routine;
    start->Context = Context;
    start->WantThread = Thread != nullptr;
    start->Thread = nullptr;
    KeInitializeEvent(&start->Started, NotificationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, EngineThreadMain, start);
    if (NT_SUCCESS(status)) {
        ZwClose(handle);
        KeWaitForSingleObject(&start->Started, Executive, KernelMode, FALSE, nullptr);
        if (Thread) *Thread = start->Thread;
    }
    PVOID block = start;
    PoolFreeRoutine(&block);
    return status;
}
