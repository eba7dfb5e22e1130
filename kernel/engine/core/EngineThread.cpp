// Engine threads: a start record carries the routine and its context to the new thread.
#include "EngineThread.h"

#include "EngineTags.h"
#include "LibraryState.h"
#include "TaggedReference.h"

namespace {

struct EngineThreadStart {
    ENGINE_THREAD_ROUTINE Routine;
    PVOID Context;
};

VOID EngineThreadMain(PVOID StartContext)
{
    auto* start = static_cast<EngineThreadStart*>(StartContext);
    ENGINE_THREAD_ROUTINE routine = start->Routine;
    PVOID context = start->Context;
    PVOID block = start;
    PoolFreeRoutine(&block);
    routine(context);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS StartEngineThread(ENGINE_THREAD_ROUTINE Routine, PVOID Context, PETHREAD* Thread)
{
    if (!Routine) return STATUS_INVALID_PARAMETER;
    auto* start = static_cast<EngineThreadStart*>(PoolAllocateRoutine(sizeof(EngineThreadStart), TAG_ENGINE_THREAD, NonPagedPoolNx));
    if (!start) return STATUS_INSUFFICIENT_RESOURCES;
    start->Routine = Routine;
    start->Context = Context;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, EngineThreadMain, start);
    if (!NT_SUCCESS(status)) {
        PVOID block = start;
        PoolFreeRoutine(&block);
        return status;
    }
    // From here the thread owns the start record.
    if (Thread) {
        PVOID object = nullptr;
        status = ReferenceObjectByHandleTagged(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
        *Thread = NT_SUCCESS(status) ? static_cast<PETHREAD>(object) : nullptr;
    }
    ZwClose(handle);
    return status;
}
