// Executive services: lookaside lists, S-lists, system worker threads, routine lookup, debug output.
#include "Kernel.h"

#include <sim/Verifier.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

using namespace ntos;

// S-lists; callers of these two hold a lock of their own.
extern "C" PSINGLE_LIST_ENTRY RtlpPopEntrySList(PSLIST_HEADER ListHead) {
    // Pops the head entry; on an empty list it returns NULL and leaves Depth and Sequence
    // unchanged. Sequence rises with every pop and push.
    PSINGLE_LIST_ENTRY first = ListHead->HeaderX64.Next;
    if (first) {
        ListHead->HeaderX64.Next = first->Next;
        ListHead->HeaderX64.Depth--;
        ListHead->HeaderX64.Sequence++;
    }
    return first;
}

// Pushes Entry at the head and returns the previous head, which is NULL when the list was empty.
extern "C" PSINGLE_LIST_ENTRY RtlpPushEntrySList(PSLIST_HEADER ListHead, PSINGLE_LIST_ENTRY Entry) {
    PSINGLE_LIST_ENTRY first = ListHead->HeaderX64.Next;
    Entry->Next = first;
    ListHead->HeaderX64.Next = Entry;
    ListHead->HeaderX64.Depth++;
    ListHead->HeaderX64.Sequence++;
    return first;
}

namespace {
PVOID DefaultLookasideAllocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
    return ExAllocatePoolWithTag(type, size, tag);
}
VOID DefaultLookasideFree(PVOID block) { ExFreePoolWithTag(block, 0); }
// The depth used when the caller passes 0.
constexpr USHORT kLookasideDepth = 256;
} // namespace

extern "C" VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                USHORT Depth) {
    GENERAL_LOOKASIDE& l = Lookaside->L;
    l.ListHead.Alignment = 0;
    l.ListHead.Region = 0;
    // Depth 0 leaves the depth to the system, which tunes it; here it is a fixed generous depth.
    l.Depth = Depth ? Depth : kLookasideDepth;
    l.MaximumDepth = l.Depth;
    l.TotalAllocates = l.AllocateMisses = l.TotalFrees = l.FreeMisses = 0;
    // The pool is always non-paged; POOL_NX_ALLOCATION is the only flag carried into the pool
    // type.
    l.Type = (POOL_TYPE)(NonPagedPool | (Flags & POOL_NX_ALLOCATION));
    l.Tag = Tag;
    // A cached block holds its list link inside itself, so any size smaller than a
    // SINGLE_LIST_ENTRY is raised to that size.
    l.Size = (ULONG)(Size < sizeof(SINGLE_LIST_ENTRY) ? sizeof(SINGLE_LIST_ENTRY) : Size);
    l.Allocate = Allocate ? Allocate : DefaultLookasideAllocate;
    l.Free = Free ? Free : DefaultLookasideFree;
    InitializeListHead(&l.ListEntry);
    KeInitializeSpinLock(&Lookaside->Lock);
}

// Hands every cached block to the list's Free routine; blocks that callers still hold are not
// reached.
extern "C" VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    PSINGLE_LIST_ENTRY entry;
    while ((entry = RtlpPopEntrySList(&Lookaside->L.ListHead)) != nullptr) Lookaside->L.Free(entry);
}

extern "C" PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    KIRQL irql;
    // Only the pop runs under the spin lock; on a miss, Allocate is called after the lock is
    // released, and a NULL from it goes straight back to the caller.
    KeAcquireSpinLock(&Lookaside->Lock, &irql);
    Lookaside->L.TotalAllocates++;
    PVOID block = RtlpPopEntrySList(&Lookaside->L.ListHead);
    KeReleaseSpinLock(&Lookaside->Lock, irql);
    if (!block) {
        Lookaside->L.AllocateMisses++;
        block = Lookaside->L.Allocate(Lookaside->L.Type, Lookaside->L.Size, Lookaside->L.Tag);
    }
    return block;
}

extern "C" VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    KIRQL irql;
    KeAcquireSpinLock(&Lookaside->Lock, &irql);
    Lookaside->L.TotalFrees++;
    // A block is cached only while the list holds fewer than Depth entries; past that it counts as
    // a free miss and goes to Free, outside the lock.
    if (ExQueryDepthSList(&Lookaside->L.ListHead) < Lookaside->L.Depth) {
        RtlpPushEntrySList(&Lookaside->L.ListHead, static_cast<PSINGLE_LIST_ENTRY>(Entry));
        KeReleaseSpinLock(&Lookaside->Lock, irql);
        return;
    }
    Lookaside->L.FreeMisses++;
    KeReleaseSpinLock(&Lookaside->Lock, irql);
    Lookaside->L.Free(Entry);
}

// System worker threads: a few kernel threads of the System process take queued items in order.
namespace ntos {

PETHREAD CreateThreadObject(PEPROCESS process, bool system);
void SetCurrentThread(PETHREAD thread);
void StartDispatcherServices(Kernel& k);
void StopDispatcherServices(Kernel& k);

namespace {
// The number of workers StartExecutive starts, which is also the most items that can run at once.
constexpr int kWorkerThreads = 4;

// Each worker counts itself idle and not running while it waits, so Idle and RunningThreads show
// how many threads have work. It takes items in queue order and runs each one with the lock
// released, so other workers and QueueWork can proceed meanwhile.
void WorkerMain(Kernel* k, PETHREAD self) {
    SetCurrentThread(self);
    std::unique_lock<std::mutex> lock(k->Work.Lock);
    for (;;) {
        k->Work.Idle++;
        k->RunningThreads--;
        k->Work.Wake.wait(lock, [k] { return k->Work.Stopping || !k->Work.Items.empty(); });
        k->RunningThreads++;
        k->Work.Idle--;
        // Once Stopping is set, a worker still drains the queue and exits only when the queue is
        // empty.
        if (k->Work.Items.empty()) break; // stopping and nothing left
        auto item = std::move(k->Work.Items.front());
        k->Work.Items.pop_front();
        lock.unlock();
        item();
        // A work item must return at PASSIVE_LEVEL; otherwise the machine stops with
        // IRQL_NOT_LESS_OR_EQUAL.
        if (self->Tcb.Irql != PASSIVE_LEVEL)
            sim::Stop(IRQL_NOT_LESS_OR_EQUAL, self->Tcb.Irql, "work item returned above PASSIVE_LEVEL");
        lock.lock();
    }
    // Balances the increment made after the last wait, since the thread is leaving for good.
    k->RunningThreads--;
    lock.unlock();
    // Drops the worker's reference to its thread object.
    Dereference(self);
}
} // namespace

// The item is queued under the work lock and one waiting worker is woken.
void QueueWork(std::function<void()> item) {
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.Work.Lock);
    k.Work.Items.push_back(std::move(item));
    k.Work.Wake.notify_one();
}

// True when nothing is queued; an item a worker has already taken, and is still running, does not
// count.
bool WorkIdle(Kernel& k) {
    std::lock_guard<std::mutex> guard(k.Work.Lock);
    return k.Work.Items.empty();
}

void StartExecutive(Kernel& k) {
    StartDispatcherServices(k);
    for (int i = 0; i < kWorkerThreads; i++) {
        PETHREAD t = CreateThreadObject(k.SystemProcess, true);
        // Counted as running before the thread starts, to match the decrement the worker makes on
        // its first wait.
        k.RunningThreads++;
        std::thread(WorkerMain, &k, t).detach();
    }
}

// Sets Stopping and wakes every worker without waiting for them; items already queued still run
// before the workers exit.
void StopExecutive(Kernel& k) {
    {
        std::lock_guard<std::mutex> guard(k.Work.Lock);
        k.Work.Stopping = true;
        k.Work.Wake.notify_all();
    }
    StopDispatcherServices(k);
}

} // namespace ntos

extern "C" VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "ExQueueWorkItem above DISPATCH_LEVEL");
    // The routine and parameter are copied out now, so the WORK_QUEUE_ITEM is not read again when
    // the item runs; the queue type is ignored.
    PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
    PVOID parameter = WorkItem->Parameter;
    QueueWork([routine, parameter] { routine(parameter); });
}

// Routine lookup by name over the kernel's own exports.
extern "C" PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    std::u16string name = ToU16(SystemRoutineName);
    // Names hidden through HideSystemRoutine resolve to NULL, as an absent routine would.
    if (K().HiddenExports.count(name)) return nullptr;
    std::string narrow = Narrow(name);
    Dl_info info;
    // Finds the shared object that contains this function and looks the name up in its symbols;
    // RTLD_NOLOAD takes a reference without loading anything, and dlclose drops it again.
    if (!dladdr((void*)&MmGetSystemRoutineAddress, &info)) return nullptr;
    void* module = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!module) return nullptr;
    void* address = dlsym(module, narrow.c_str());
    dlclose(module);
    return address;
}

// The format goes to vfprintf unchanged, so output goes to stderr, and the return value is always
// 0.
extern "C" ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::vfprintf(stderr, Format, args);
    va_end(args);
    return 0;
}

// The component and level are ignored, so every message is printed.
extern "C" ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::vfprintf(stderr, Format, args);
    va_end(args);
    return 0;
}

namespace sim {
// Later MmGetSystemRoutineAddress calls for this name on the current kernel return NULL.
void HideSystemRoutine(const std::u16string& name) { K().HiddenExports.insert(name); }
} // namespace sim
