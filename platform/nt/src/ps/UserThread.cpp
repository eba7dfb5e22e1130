// Threads that user-mode programs start (NtCreateThreadEx) and user APCs they queue (NtQueueApcThread).
#include "Kernel.h"

#include <sim/Verifier.h>

#include <pthread.h>

namespace ntos {
PETHREAD CreateThreadObject(PEPROCESS process, bool system);
void SetCurrentThread(PETHREAD thread);
void EndThread(PETHREAD t, NTSTATUS status);

namespace {

struct UserThreadStart {
    PETHREAD Thread;
    PUSER_THREAD_START_ROUTINE Routine;
    PVOID Argument;
};

// The thread's end: its handle is signalled, and a process that waits for its threads may go on.
void EndCreatedUserThread(PETHREAD t, NTSTATUS status) {
    PEPROCESS process = t->Process;
    Reference(process);
    EndThread(t, status);
    {
        std::lock_guard<std::mutex> guard(process->ThreadsLock);
        process->CreatedThreads--;
        process->ThreadsGone.notify_all();
    }
    Dereference(process);
}

void* UserThreadMain(void* arg) {
    auto* start = static_cast<UserThreadStart*>(arg);
    PETHREAD t = start->Thread;
    PUSER_THREAD_START_ROUTINE routine = start->Routine;
    PVOID argument = start->Argument;
    delete start;
    SetCurrentThread(t);
    ULONG exitCode = routine(argument);
    if (t->Tcb.Irql != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, t->Tcb.Irql, "user thread returned above PASSIVE_LEVEL");
    EndCreatedUserThread(t, (NTSTATUS)exitCode);
    return nullptr;
}

// The user APCs of NtQueueApcThread a process may have queued at once; one more is refused with
// STATUS_QUOTA_EXCEEDED until one has run (or its thread has ended).
constexpr unsigned kMostChargedUserApcs = 10000;

// The process an APC of NtQueueApcThread is charged to: its thread's, which outlives the APC (a thread's
// APCs run or are run down before it ends).
PEPROCESS ChargedProcess(PKAPC apc) { return CONTAINING_RECORD(apc->Thread, _ETHREAD, Tcb)->Process; }

void FreeChargedApc(PKAPC apc) {
    ChargedProcess(apc)->ChargedUserApcs.fetch_sub(1);
    ExFreePoolWithTag(apc, 'cpAU');
}

// The kernel routine of a queued user APC: the block is the kernel's own, and its charge is returned.
VOID FreeUserApc(PKAPC Apc, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) { FreeChargedApc(Apc); }
VOID FreeUndeliveredApc(PKAPC Apc) { FreeChargedApc(Apc); }

} // namespace

// A thread of an ending process leaves its wait here: its stack unwinds without returning to user mode.
[[noreturn]] void ExitCreatedUserThread() {
    EndCreatedUserThread(CurrentThread(), STATUS_THREAD_IS_TERMINATING);
    pthread_exit(nullptr);
}

// Called as the process ends, before its handles are closed: wakes the waits of its threads, which end
// there, and waits until every thread it started has ended.
void EndCreatedUserThreads(PEPROCESS process) {
    {
        Dispatcher& d = K().Disp;
        std::lock_guard<std::mutex> guard(d.Lock);
        SignalChanged(d);
    }
    std::unique_lock<std::mutex> lock(process->ThreadsLock);
    process->ThreadsGone.wait(lock, [process] { return process->CreatedThreads == 0; });
}

} // namespace ntos

using namespace ntos;

extern "C" NTSTATUS NtCreateThreadEx(PHANDLE ThreadHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                     PUSER_THREAD_START_ROUTINE StartRoutine, PVOID Argument, ULONG CreateFlags,
                                     SIZE_T ZeroBits, SIZE_T StackSize, SIZE_T MaximumStackSize, PVOID AttributeList) {
    if (!ThreadHandle) return STATUS_ACCESS_VIOLATION;
    if (!StartRoutine) return STATUS_INVALID_PARAMETER;
    if (CreateFlags || ZeroBits || StackSize || MaximumStackSize || AttributeList) return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes && (ObjectAttributes->ObjectName || ObjectAttributes->RootDirectory))
        return STATUS_INVALID_PARAMETER;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    PVOID object;
    NTSTATUS status = ReferenceByHandle(ProcessHandle, PROCESS_CREATE_THREAD, *PsProcessType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* process = static_cast<PEPROCESS>(object);
    PETHREAD creator = CurrentThread();
    // The host runs the threads of the caller's own process only; the System process runs no user code.
    if (process != creator->Process || process->SystemProcess) {
        Dereference(object);
        return STATUS_NOT_SUPPORTED;
    }
    if (process->Terminating.load()) {
        Dereference(object);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    PETHREAD t = CreateThreadObject(process, false);
    Dereference(object);
    t->Tcb.PreviousMode = UserMode;
    t->CreatedUserThread = true;
    HANDLE handle = nullptr;
    status = CreateHandle(t, DesiredAccess, ObjectAttributes ? ObjectAttributes->Attributes : 0, mode, &handle);
    if (!NT_SUCCESS(status)) {
        Dereference(t);
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(process->ThreadsLock);
        process->CreatedThreads++;
    }
    pthread_t native;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new UserThreadStart{t, StartRoutine, Argument};
    int rc = pthread_create(&native, &attr, UserThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        CloseHandle(handle, mode);
        EndCreatedUserThread(t, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NtQueueApcThread(HANDLE ThreadHandle, PPS_APC_ROUTINE ApcRoutine, PVOID ApcArgument1,
                                     PVOID ApcArgument2, PVOID ApcArgument3) {
    if (!ApcRoutine) return STATUS_INVALID_PARAMETER;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    PVOID object;
    NTSTATUS status = ReferenceByHandle(ThreadHandle, THREAD_SET_CONTEXT, *PsThreadType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* thread = static_cast<PETHREAD>(object);
    // The routine is an address in the caller's process: only its own threads can run it.
    if (mode == UserMode && thread->Process != CurrentThread()->Process) {
        Dereference(object);
        return STATUS_NOT_SUPPORTED;
    }
    if (thread->Process->ChargedUserApcs.fetch_add(1) >= kMostChargedUserApcs) {
        thread->Process->ChargedUserApcs.fetch_sub(1);
        Dereference(object);
        return STATUS_QUOTA_EXCEEDED;
    }
    auto* apc = static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KAPC), 'cpAU'));
    if (!apc) {
        thread->Process->ChargedUserApcs.fetch_sub(1);
        Dereference(object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeApc(apc, &thread->Tcb, OriginalApcEnvironment, FreeUserApc, FreeUndeliveredApc, ApcRoutine, UserMode,
                    ApcArgument1);
    if (!KeInsertQueueApc(apc, ApcArgument2, ApcArgument3, 0)) {
        FreeChargedApc(apc);
        status = STATUS_UNSUCCESSFUL;
    }
    Dereference(object);
    return status;
}
