// Processes and threads: the System process, system threads, host threads adopted by the kernel.
#include "Kernel.h"
#include "ProcessorSlot.h"

#include <sim/Verifier.h>

#include <pthread.h>
#include <unistd.h>

#include <new>

namespace ntos {
namespace {

POBJECT_TYPE g_ProcessType;
POBJECT_TYPE g_ThreadType;

// Delete routine given to CreateType for Process objects. The body was built with placement new in
// CreateProcessObject, so its destructor is run explicitly here after the handle table and token
// reference are released.
void DeleteProcess(PVOID body) {
    auto* p = static_cast<PEPROCESS>(body);
    delete p->Handles;
    if (p->Token) Dereference(p->Token);
    p->~_EPROCESS();
}

// Releases the process reference that NewThread took, so a process outlives every thread object
// that names it.
void DeleteThread(PVOID body) {
    auto* t = static_cast<PETHREAD>(body);
    if (t->Process) Dereference(t->Process);
    if (t->ImpersonationToken) Dereference(t->ImpersonationToken);
    t->~_ETHREAD();
}

// Boot pairs the cached thread with the machine's boot number, so a thread left in a host thread's
// storage by an earlier boot is never handed back to a later one.
struct CurrentState {
    PETHREAD Thread = nullptr;
    uint64_t Boot = 0;
};
// Initial-exec: the library is loaded with the program, and every kernel routine asks for its thread.
__attribute__((tls_model("initial-exec"))) thread_local CurrentState t_Current;

// Builds the kernel thread inside object memory from CreateObject. It starts at PASSIVE_LEVEL in
// kernel mode at priority 8, and holds a reference on its process until DeleteThread.
PETHREAD NewThread(PEPROCESS process, bool system) {
    auto* t = static_cast<PETHREAD>(CreateObject(g_ThreadType, sizeof(_ETHREAD)));
    new (t) _ETHREAD;
    t->Tcb.Header.Type = DISPATCH_THREAD;
    t->Tcb.Header.SignalState = 0;
    InitializeListHead(&t->Tcb.Header.WaitListHead);
    t->Tcb.Irql = PASSIVE_LEVEL;
    t->Tcb.PreviousMode = KernelMode;
    t->Tcb.Priority = 8;
    t->Process = process;
    Reference(process);
    t->SystemThread = system;
    // Thread ids come from the same counter as process ids in steps of 4, so no thread id equals a
    // process id.
    t->UniqueThread = (HANDLE)(K().NextClientId.fetch_add(4));
    return t;
}

} // namespace

void NotifyProcessCreation(PEPROCESS process, bool create);

PEPROCESS CreateProcessObject(const std::string& name, ULONG sessionId, bool system) {
    Kernel& k = K();
    auto* p = static_cast<PEPROCESS>(CreateObject(g_ProcessType, sizeof(_EPROCESS)));
    new (p) _EPROCESS;
    p->Pcb.Header.Type = DISPATCH_PROCESS;
    InitializeListHead(&p->Pcb.Header.WaitListHead);
    // The System process always gets id 4; every other process draws from the counter shared with
    // threads.
    p->UniqueProcessId = system ? (HANDLE)4 : (HANDLE)(k.NextClientId.fetch_add(4));
    p->SessionId = sessionId;
    p->ImageName = name;
    p->Handles = new HandleTable;
    p->SystemProcess = system;
    // The parent is the creating thread's own process, not one it is attached to.
    if (!system) p->InheritedFromUniqueProcessId = CurrentThread()->Process->UniqueProcessId;
    {
        // The machine's process list holds a reference of its own, taken under ProcessLock
        // together with the insertion.
        std::lock_guard<std::mutex> guard(k.ProcessLock);
        k.Processes.push_back(p);
        Reference(p);
    }
    // Creation callbacks run on the creating thread, which may wait in them.
    if (!system) NotifyProcessCreation(p, true);
    return p;
}

void InitProcesses(Kernel& k) {
    // The object types are made once per host program; a later boot skips this and only
    // republishes them through PsProcessType and PsThreadType.
    if (!g_ProcessType) {
        g_ProcessType = CreateType(u"Process", {0x20410, 0x20BEA, 0x120000, 0x1FFFFF}, DeleteProcess);
        g_ThreadType = CreateType(u"Thread", {0x20048, 0x200037, 0x120000, 0x1FFFFF}, DeleteThread);
    }
    *PsProcessType = g_ProcessType;
    *PsThreadType = g_ThreadType;
    k.SystemProcess = CreateProcessObject("System", 0, true);
    PsInitialSystemProcess = k.SystemProcess;
}

// A host thread that has no kernel thread, or only one from an earlier boot, is adopted as a
// non-system thread of the System process and recorded in AdoptedThreads. PsIsSystemThread goes by
// the process and so reports TRUE for it, while PsTerminateSystemThread checks SystemThread and
// stops on it.
PETHREAD CurrentThread() {
    Kernel* k = CurrentKernel();
    if (!k) sim::Stop(0xDEAD, 0, "kernel routine called with no machine running");
    if (t_Current.Thread && t_Current.Boot == k->BootNumber) return t_Current.Thread;
    PETHREAD t = NewThread(k->SystemProcess, false);
    t->Adopted = true;
    {
        std::lock_guard<std::mutex> guard(k->ProcessLock);
        k->AdoptedThreads.push_back(t);
    }
    t_Current.Thread = t;
    t_Current.Boot = k->BootNumber;
    return t;
}

// Makes the calling host thread a thread of the given process (used for user-mode threads of tests).
void SetCurrentThread(PETHREAD thread) {
    // Stamping the current boot makes CurrentThread accept this thread instead of adopting a new
    // one.
    t_Current.Thread = thread;
    t_Current.Boot = K().BootNumber;
}

PETHREAD CreateThreadObject(PEPROCESS process, bool system) { return NewThread(process, system); }

void RundownUserApcs(PETHREAD thread);
void WindowThreadEnded(PETHREAD thread);

// Signals the thread object and sets Terminating under the dispatcher lock, so waiters see the end
// and no APC is queued during the rundown. The cached thread is then cleared, so a later kernel
// call on this host thread adopts a fresh thread.
void EndThread(PETHREAD t, NTSTATUS status) {
    Kernel& k = K();
    {
        std::lock_guard<std::mutex> guard(k.Disp.Lock);
        t->ExitStatus = status;
        t->Terminating = true;
        t->Tcb.Header.SignalState = 1;
        SignalChanged(k.Disp);
    }
    RundownUserApcs(t); // no APC can be queued once Terminating is set
    WindowThreadEnded(t);
    // Only system threads are counted; PsCreateSystemThread raised the count.
    if (t->SystemThread) k.RunningThreads--;
    t_Current.Thread = nullptr;
    Dereference(t); // the thread's reference on itself
}

namespace {
struct StartBlock {
    PETHREAD Thread;
    PKSTART_ROUTINE Routine;
    PVOID Context;
};

// The start block is freed before the routine runs because the routine may leave through
// PsTerminateSystemThread, which calls pthread_exit and never returns here.
void* SystemThreadMain(void* arg) {
    auto* start = static_cast<StartBlock*>(arg);
    PETHREAD t = start->Thread;
    PKSTART_ROUTINE routine = start->Routine;
    PVOID context = start->Context;
    delete start;
    SetCurrentThread(t);
    routine(context);
    if (t->Tcb.Irql != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, t->Tcb.Irql, "system thread ended above PASSIVE_LEVEL");
    EndThread(t, STATUS_SUCCESS);
    return nullptr;
}
} // namespace

} // namespace ntos

using namespace ntos;

namespace {
POBJECT_TYPE g_ProcessTypeSlot, g_ThreadTypeSlot;
}
extern "C" {
POBJECT_TYPE* PsProcessType = &g_ProcessTypeSlot;
POBJECT_TYPE* PsThreadType = &g_ThreadTypeSlot;
PEPROCESS PsInitialSystemProcess = nullptr;
}

// Without ProcessHandle the thread joins the System process. ThreadHandle is written only on
// success; every failure after the thread object exists releases the handle and the thread again.
extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                         HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                         PVOID StartContext) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "PsCreateSystemThread above PASSIVE_LEVEL");
    Kernel& k = K();
    PEPROCESS process = k.SystemProcess;
    if (ProcessHandle) {
        PVOID object;
        NTSTATUS status =
            ReferenceByHandle(ProcessHandle, PROCESS_ALL_ACCESS, g_ProcessType, KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        process = static_cast<PEPROCESS>(object);
        // The reference from the handle can be dropped here because NewThread takes the thread's
        // own reference on the process.
        Dereference(object);
    }
    PETHREAD t = NewThread(process, true);
    HANDLE handle = nullptr;
    NTSTATUS status = CreateHandle(t, DesiredAccess, ObjectAttributes ? ObjectAttributes->Attributes : 0,
                                   ExGetPreviousMode(), &handle);
    if (!NT_SUCCESS(status)) {
        Dereference(t);
        return status;
    }
    if (ClientId) {
        ClientId->UniqueProcess = process->UniqueProcessId;
        ClientId->UniqueThread = t->UniqueThread;
    }
    // Counted before the host thread starts, so that thread's decrement in EndThread cannot come
    // first; it is undone if pthread_create fails.
    k.RunningThreads++;
    pthread_t native;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&native, &attr, SystemThreadMain, new StartBlock{t, StartRoutine, StartContext});
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        k.RunningThreads--;
        CloseHandle(handle, ExGetPreviousMode());
        Dereference(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

// Never returns: after EndThread the host thread leaves with pthread_exit, so nothing after the
// caller's call runs.
extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    PETHREAD t = CurrentThread();
    if (!t->SystemThread) sim::Stop(0x5A, 0, "PsTerminateSystemThread on a thread that is not a system thread");
    EndThread(t, ExitStatus);
    pthread_exit(nullptr);
}

// The process whose address space the thread uses: the attached one while attached, else its own.
static PEPROCESS CurrentProcessContext() {
    PETHREAD t = CurrentThread();
    return t->AttachedProcess ? t->AttachedProcess : t->Process;
}

extern "C" PKTHREAD KeGetCurrentThread() { return &CurrentThread()->Tcb; }
extern "C" PETHREAD PsGetCurrentThread() { return CurrentThread(); }
// These two follow an attach, while PsGetCurrentProcessId goes by the thread's own process: a
// thread of P attached to Q gets Q here but P's id there.
extern "C" PEPROCESS PsGetCurrentProcess() { return CurrentProcessContext(); }
extern "C" PEPROCESS IoGetCurrentProcess() { return CurrentProcessContext(); }
extern "C" PEPROCESS PsGetThreadProcess(PETHREAD Thread) { return Thread->Process; }
extern "C" PEPROCESS IoThreadToProcess(PETHREAD Thread) { return Thread->Process; }
extern "C" HANDLE PsGetCurrentThreadId() { return CurrentThread()->UniqueThread; }
extern "C" HANDLE PsGetCurrentProcessId() { return CurrentThread()->Process->UniqueProcessId; }
extern "C" HANDLE PsGetThreadId(PETHREAD Thread) { return Thread->UniqueThread; }
extern "C" HANDLE PsGetProcessId(PEPROCESS Process) { return Process->UniqueProcessId; }
extern "C" ULONG PsGetProcessSessionId(PEPROCESS Process) { return Process->SessionId; }
extern "C" BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->Process->SystemProcess; }
extern "C" BOOLEAN PsIsThreadTerminating(PETHREAD Thread) { return Thread->Terminating.load(); }
extern "C" BOOLEAN PsIsSystemProcess(PEPROCESS Process) { return Process->SystemProcess; }
extern "C" KPROCESSOR_MODE ExGetPreviousMode() { return CurrentThread()->Tcb.PreviousMode; }

// Processes that are terminating are not found. On success the caller owns a reference and must
// drop it.
extern "C" NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process) {
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.ProcessLock);
    for (PEPROCESS p : k.Processes) {
        if (p->UniqueProcessId == ProcessId && !p->Terminating) {
            Reference(p);
            *Process = p;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_CID;
}

extern "C" KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

extern "C" KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->Priority; }
// The machine has the host's processors (up to 64, one group): a thread runs on the one the host runs it on.
namespace {
// Computed once and clamped to 1..64 from the configured processor count: 128 gives 64, and an
// error (-1) gives 1.
ULONG HostProcessors() {
    static const ULONG count = [] {
        long online = sysconf(_SC_NPROCESSORS_CONF);
        return (ULONG)(online < 1 ? 1 : online > 64 ? 64 : online);
    }();
    return count;
}
} // namespace

extern "C" ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
    ULONG count = HostProcessors();
    // A count of 64 is special-cased because shifting a 64-bit one by 64 is undefined; a count of
    // 4 gives mask 0xF.
    if (ActiveProcessors) *ActiveProcessors = count == 64 ? ~(KAFFINITY)0 : (((KAFFINITY)1 << count) - 1);
    return count;
}

extern "C" ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber) {
    ULONG number = CurrentProcessorSlot(HostProcessors());
    if (ProcNumber) {
        // Group is always 0 because the count never exceeds 64.
        ProcNumber->Group = 0;
        ProcNumber->Number = (UCHAR)number;
        ProcNumber->Reserved = 0;
    }
    return number;
}
