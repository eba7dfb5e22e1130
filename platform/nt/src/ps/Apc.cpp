// User-mode APCs: queued to a thread, run when it waits alertably in user mode, run down when it ends.
#include "Kernel.h"

#include <sim/Process.h>
#include <sim/Verifier.h>

namespace ntos {
namespace {

std::atomic<unsigned> g_WrapFailures{0};
std::atomic<NTSTATUS> g_WrapStatus{STATUS_INSUFFICIENT_RESOURCES};
std::atomic<unsigned> g_WrapCalls{0};

PETHREAD ThreadOf(PKTHREAD thread) { return CONTAINING_RECORD(thread, _ETHREAD, Tcb); }

// Takes the first queued user APC of the thread, or NULL.
PKAPC PopUserApc(PETHREAD thread) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    if (thread->UserApcs.empty()) return nullptr;
    auto* apc = static_cast<PKAPC>(thread->UserApcs.front().Apc);
    thread->UserApcs.pop_front();
    thread->UserApcPending = !thread->UserApcs.empty();
    apc->Inserted = FALSE;
    return apc;
}

} // namespace

// Runs every user APC queued to the calling thread: each one's kernel routine at APC_LEVEL first (it may
// change or cancel the user routine), then the user routine at PASSIVE_LEVEL as user-mode code would run.
void DeliverUserApcs() {
    PETHREAD thread = CurrentThread();
    while (PKAPC apc = PopUserApc(thread)) {
        PKNORMAL_ROUTINE normal = apc->NormalRoutine;
        PVOID context = apc->NormalContext, a1 = apc->SystemArgument1, a2 = apc->SystemArgument2;
        PKKERNEL_ROUTINE kernel = apc->KernelRoutine;
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
        kernel(apc, &normal, &context, &a1, &a2); // the APC block may be freed here
        KeLowerIrql(old);
        if (normal && thread->UserApcSink) {
            (*thread->UserApcSink)(reinterpret_cast<PVOID>(normal), context, a1, a2);
        } else if (normal) {
            KPROCESSOR_MODE saved = thread->Tcb.PreviousMode;
            thread->Tcb.PreviousMode = UserMode;
            // The routine's own system calls are not the wait it interrupted.
            bool inUserWait = thread->InUserWait.exchange(false);
            normal(context, a1, a2);
            thread->InUserWait = inUserWait;
            thread->Tcb.PreviousMode = saved;
        }
    }
}

// A thread that ends with user APCs queued: each one's rundown routine, or, without one, the kernel frees
// the APC block itself (it must then be a pool block).
void RundownUserApcs(PETHREAD thread) {
    while (PKAPC apc = PopUserApc(thread)) {
        if (apc->RundownRoutine) {
            apc->RundownRoutine(apc);
        } else {
            ExFreePoolWithTag(apc, 0);
        }
    }
}

} // namespace ntos

using namespace ntos;

extern "C" VOID KeInitializeApc(PRKAPC Apc, PRKTHREAD Thread, KAPC_ENVIRONMENT Environment,
                                PKKERNEL_ROUTINE KernelRoutine, PKRUNDOWN_ROUTINE RundownRoutine,
                                PKNORMAL_ROUTINE NormalRoutine, KPROCESSOR_MODE ApcMode, PVOID NormalContext) {
    if (!Apc || !Thread || !KernelRoutine)
        sim::Stop(0x5, (ULONG_PTR)Apc, "KeInitializeApc without an APC, thread or kernel routine");
    Apc->Type = 0x12; // ApcObject
    Apc->SpareByte0 = 0;
    Apc->Size = sizeof(KAPC);
    Apc->SpareByte1 = 0;
    Apc->SpareLong0 = 0;
    Apc->Thread = Thread;
    InitializeListHead(&Apc->ApcListEntry);
    Apc->KernelRoutine = KernelRoutine;
    Apc->RundownRoutine = RundownRoutine;
    Apc->NormalRoutine = NormalRoutine;
    Apc->ApcStateIndex = (CCHAR)(Environment == CurrentApcEnvironment ? 0 : Environment);
    // An APC without a normal routine is a special kernel APC, whatever mode was asked.
    Apc->ApcMode = NormalRoutine ? ApcMode : KernelMode;
    Apc->NormalContext = NormalRoutine ? NormalContext : nullptr;
    Apc->SystemArgument1 = nullptr;
    Apc->SystemArgument2 = nullptr;
    Apc->Inserted = FALSE;
}

extern "C" BOOLEAN KeInsertQueueApc(PRKAPC Apc, PVOID SystemArgument1, PVOID SystemArgument2, KPRIORITY) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "KeInsertQueueApc above DISPATCH_LEVEL");
    // Only user-mode APCs are delivered by the simulation; kernel-mode ones are refused.
    if (Apc->ApcMode != UserMode) return FALSE;
    PETHREAD thread = ThreadOf(Apc->Thread);
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    // Threads of the System process never return to user mode.
    if (Apc->Inserted || thread->Terminating.load() || thread->Process->SystemProcess) return FALSE;
    Apc->SystemArgument1 = SystemArgument1;
    Apc->SystemArgument2 = SystemArgument2;
    Apc->Inserted = TRUE;
    UserApcRecord record{Apc->NormalRoutine, Apc->NormalContext, SystemArgument1, SystemArgument2, Apc};
    thread->UserApcs.push_back(record);
    thread->UserApcPending = true;
    SignalChanged(d); // an alertable user-mode wait of the thread ends now
    return TRUE;
}

extern "C" BOOLEAN KeTestAlertThread(KPROCESSOR_MODE) {
    PETHREAD thread = CurrentThread();
    std::lock_guard<std::mutex> guard(K().Disp.Lock);
    bool alerted = thread->Alerted;
    thread->Alerted = false;
    return alerted ? TRUE : FALSE;
}

extern "C" BOOLEAN IoIs32bitProcess(PIRP Irp) {
    PEPROCESS process = Irp ? IoGetRequestorProcess(Irp) : PsGetCurrentProcess();
    return process && process->Wow64 ? TRUE : FALSE;
}

extern "C" NTSTATUS PsWrapApcWow64Thread(PVOID* ApcContext, PVOID* ApcRoutine) {
    g_WrapCalls++;
    if (!ApcContext || !ApcRoutine) return STATUS_INVALID_PARAMETER;
    unsigned left = g_WrapFailures.load();
    while (left > 0 && !g_WrapFailures.compare_exchange_weak(left, left - 1)) {}
    if (left > 0) return g_WrapStatus.load();
    // The 32-bit side receives the same routine and context; the simulation needs no thunk.
    return STATUS_SUCCESS;
}

// User-mode waits.
namespace {

bool IsWaitableType(POBJECT_TYPE type) {
    static const char16_t* const names[] = {u"Event", u"Thread", u"Process", u"Semaphore", u"Mutant", u"Timer"};
    for (const char16_t* name : names) {
        if (type->Name == name) return true;
    }
    return false;
}

NTSTATUS AfterWait(NTSTATUS status) {
    if (status == STATUS_USER_APC) DeliverUserApcs();
    return status;
}

} // namespace

namespace ntos {
[[noreturn]] void ExitCreatedUserThread();
}

namespace {

// A wait a user-mode program asked for: it ends when the program's process ends, and a thread the process
// started then ends there, as a thread of an ending process never returns to user mode.
template <typename F>
NTSTATUS UserWait(F wait) {
    PETHREAD thread = CurrentThread();
    if (thread->Tcb.PreviousMode != UserMode) return wait();
    thread->InUserWait = true;
    NTSTATUS status = wait();
    thread->InUserWait = false;
    return status;
}

// The last step of a waiting system call, once it holds nothing.
NTSTATUS ReturnToUserMode(NTSTATUS status) {
    if (status == STATUS_THREAD_IS_TERMINATING && CurrentThread()->CreatedUserThread) ExitCreatedUserThread();
    return status;
}

} // namespace

extern "C" NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    PVOID object;
    NTSTATUS status = ReferenceByHandle(Handle, SYNCHRONIZE, nullptr, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    if (!IsWaitableType(HeaderOf(object)->Type)) {
        Dereference(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    status = UserWait([&] { return KeWaitForSingleObject(object, UserRequest, mode, Alertable, Timeout); });
    Dereference(object);
    return ReturnToUserMode(status); // a user APC was delivered by the kernel wait itself
}

extern "C" NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    PKTHREAD t = KeGetCurrentThread();
    KPROCESSOR_MODE saved = t->PreviousMode;
    t->PreviousMode = KernelMode;
    NTSTATUS status = NtWaitForSingleObject(Handle, Alertable, Timeout);
    t->PreviousMode = saved;
    return status;
}

extern "C" NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER DelayInterval) {
    if (!DelayInterval) return STATUS_ACCESS_VIOLATION;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    return ReturnToUserMode(UserWait([&] { return KeDelayExecutionThread(mode, Alertable, DelayInterval); }));
}

extern "C" NTSTATUS NtTestAlert() {
    PETHREAD thread = CurrentThread();
    bool pending;
    {
        std::lock_guard<std::mutex> guard(K().Disp.Lock);
        pending = !thread->UserApcs.empty();
        thread->Alerted = false;
    }
    if (pending) AfterWait(STATUS_USER_APC);
    return STATUS_SUCCESS;
}

namespace sim {

void SetProcessWow64(PEPROCESS process, bool wow64) { process->Wow64 = wow64; }

void SetProcessImagePath(PEPROCESS process, const std::u16string& path) { process->ImagePath = path; }

void SetProcessExitStatus(PEPROCESS process, NTSTATUS status) { process->ExitStatus = status; }

void FailApcWrap(unsigned count, NTSTATUS status) {
    g_WrapStatus = status;
    g_WrapFailures = count;
}

unsigned ApcWrapCalls() { return g_WrapCalls.load(); }

} // namespace sim
