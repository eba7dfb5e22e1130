// IRQL, spin locks, dispatcher objects, waits, timers, DPCs and the machine clock.
#include "Kernel.h"

#include <sim/Machine.h>
#include <sim/Verifier.h>

#include <sched.h>

#include <chrono>
#include <climits>

using namespace ntos;

namespace ntos {

// Interrupt time in 100 ns units: the stored value in manual mode, otherwise RealOffset plus
// steady-clock time since RealStart; e.g. 2.5 ms elapsed after an offset of 1000 gives 1000 +
// 25000 = 26000.
uint64_t InterruptTime() {
    Clock& c = K().Time;
    if (c.Manual.load()) return c.ManualInterruptTime.load();
    auto elapsed = std::chrono::steady_clock::now() - c.RealStart;
    return c.RealOffset + (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

// Turns an NT timeout into an absolute interrupt-time deadline: null means none (UINT64_MAX), zero
// or negative is relative to now, positive is an absolute system time.
uint64_t DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
    if (!timeout) return UINT64_MAX;
    uint64_t now = InterruptTime();
    if (timeout->QuadPart <= 0) {
        // Negating QuadPart + 1 and adding 1 stays in range even for INT64_MIN; e.g. -50 gives 49
        // + 1 = 50. The sum with now saturates at UINT64_MAX.
        uint64_t relative = timeout->QuadPart == 0 ? 0 : (uint64_t)(-(timeout->QuadPart + 1)) + 1;
        return relative > UINT64_MAX - now ? UINT64_MAX : now + relative;
    }
    // An absolute system time is converted by subtracting the same SystemTimeBase that
    // KeQuerySystemTime adds; a time already past clamps to 0, which is always expired.
    int64_t interrupt = timeout->QuadPart - K().Time.SystemTimeBase;
    return interrupt < 0 ? 0 : (uint64_t)interrupt;
}

// Records a dispatcher state change and wakes every waiter to recheck; counted sleepers are
// credited back to the running count here, under Disp.Lock, before they run.
void SignalChanged(Dispatcher& d) {
    d.Generation++;
    d.WakeEpoch++;
    // Because the credit happens here, SleepOnDispatcher can tell from a changed WakeEpoch that
    // its count was already restored and must not add it again.
    if (d.Running && d.CountedSleepers) *d.Running += d.CountedSleepers;
    d.CountedSleepers = 0;
    d.Wake.notify_all();
}

// A signalled dispatcher object: sleeping waits are woken only when one of them waits for it.
void ObjectSignalled(Dispatcher& d, const void* object) {
    // Sleepers maps each object to the number of waits blocked on it; with none, only Generation
    // moves and nobody is woken.
    if (d.Sleepers.count(object))
        SignalChanged(d);
    else
        d.Generation++;
}

} // namespace ntos

namespace {

// IRQL, held spin locks and APC disable are kept per thread in this object, not per processor.
PKTHREAD Me() { return &CurrentThread()->Tcb; }

// Sleeps on the dispatcher condition of k (the kernel whose lock is held: a thread of a machine that was
// shut down keeps to its own kernel, not the one booted since) until woken or the deadline passes.
void SleepOnDispatcher(Kernel& k, std::unique_lock<std::mutex>& lock, uint64_t deadline, bool counted) {
    // A sleeping system thread stops counting as running; CountedSleepers remembers it so the
    // waking state change can restore it.
    if (counted) {
        k.RunningThreads--;
        k.Disp.CountedSleepers++;
    }
    uint64_t epoch = k.Disp.WakeEpoch;
    // In manual mode time moves only through AdvanceClock, which calls SignalChanged, so an
    // untimed wait is enough; the same holds with no deadline.
    if (k.Time.Manual.load() || deadline == UINT64_MAX) {
        k.Disp.Wake.wait(lock);
    } else {
        uint64_t now = InterruptTime();
        uint64_t delta = deadline > now ? deadline - now : 0;
        // Each timed sleep is capped at 10^10 units of 100 ns (1000 seconds); WaitCore rechecks
        // the deadline after every wake, so a longer timeout simply loops.
        k.Disp.Wake.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(delta, 10000000000ULL) * 100));
    }
    // Woken by a state change: that change counted the thread as running already.
    if (counted && k.Disp.WakeEpoch == epoch) {
        // A timeout or spurious wake leaves the epoch unchanged, so the thread undoes its own
        // decrement.
        k.Disp.CountedSleepers--;
        k.RunningThreads++;
    }
}

// Only system threads take part in the running-thread count.
bool IsCounted(PETHREAD t) { return t->SystemThread; }

// Never returns: the wait releases Disp.Lock while parked so other threads keep running, and a
// counted thread leaves the running count first.
[[noreturn]] void ParkLocked(Kernel& k, std::unique_lock<std::mutex>& lock, PETHREAD t) {
    if (IsCounted(t)) k.RunningThreads--;
    for (;;) k.Disp.Wake.wait(lock);
}

// Whether an object can satisfy a wait by the thread now; Apply takes what the wait consumes.
bool Ready(PDISPATCHER_HEADER h, PKTHREAD t) {
    // A mutex is ready when free (SignalState 1) or already owned by the waiter, so its owner can
    // re-enter; each recursive acquire drives SignalState further below 1.
    if (h->Type == DISPATCH_MUTANT) {
        auto* m = (PKMUTEX)h;
        return h->SignalState > 0 || m->OwnerThread == t;
    }
    return h->SignalState > 0;
}

// Notification events and timers stay signalled and so satisfy every waiter; synchronization types
// reset to satisfy one; a semaphore loses one count; a mutex takes an owner.
void Apply(PDISPATCHER_HEADER h, PKTHREAD t) {
    switch (h->Type) {
    case DISPATCH_EVENT_SYNCHRONIZATION:
    case DISPATCH_TIMER_SYNCHRONIZATION: h->SignalState = 0; break;
    case DISPATCH_SEMAPHORE: h->SignalState = h->SignalState - 1; break;
    case DISPATCH_MUTANT:
        h->SignalState = h->SignalState - 1;
        ((PKMUTEX)h)->OwnerThread = t;
        break;
    default: break;
    }
}

// Runs entirely under Disp.Lock: objects are checked first, then APCs and alerts, then the
// deadline, and otherwise the thread sleeps registered on each object and retries.
NTSTATUS WaitCore(ULONG count, PVOID* objects, WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                  PLARGE_INTEGER timeout) {
    PETHREAD thread = CurrentThread();
    PKTHREAD me = &thread->Tcb;
    // A zero timeout is a poll that never sleeps, which is why it alone is allowed at
    // DISPATCH_LEVEL or above.
    bool poll = timeout && timeout->QuadPart == 0;
    if (me->Irql >= DISPATCH_LEVEL && !poll) {
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, me->Irql, "waiting at DISPATCH_LEVEL or above");
    }
    Kernel& k = K();
    uint64_t deadline = DeadlineFromTimeout(timeout);
    std::unique_lock<std::mutex> lock(k.Disp.Lock);
    for (;;) {
        // Checked on every pass, so a wait woken after power-off never returns into the stopped
        // machine.
        if (k.PoweredOff.load()) ParkLocked(k, lock, thread);
        // WaitAny consumes the first ready object in array order and returns its index, e.g.
        // STATUS_WAIT_0 + 2 when only the third is signalled.
        if (type == WaitAny) {
            for (ULONG i = 0; i < count; i++) {
                auto* h = (PDISPATCHER_HEADER)objects[i];
                if (Ready(h, me)) {
                    Apply(h, me);
                    return STATUS_WAIT_0 + (NTSTATUS)i;
                }
            }
        } else {
            // WaitAll consumes nothing unless all objects are ready; with count 0 it never
            // succeeds here and ends only by APC, alert or timeout.
            bool all = true;
            for (ULONG i = 0; i < count && all; i++) all = Ready((PDISPATCHER_HEADER)objects[i], me);
            if (all && count > 0) {
                for (ULONG i = 0; i < count; i++) Apply((PDISPATCHER_HEADER)objects[i], me);
                return STATUS_WAIT_0;
            }
        }
        if (alertable && mode == UserMode && !thread->UserApcs.empty()) return STATUS_USER_APC;
        if (alertable && thread->Alerted) {
            thread->Alerted = false;
            return STATUS_ALERTED;
        }
        // Checked after the objects, so a poll of a signalled object still succeeds; a zero-object
        // wait from KeDelayExecutionThread ends here.
        if (InterruptTime() >= deadline) return STATUS_TIMEOUT;
        // Registering before sleeping lets ObjectSignalled wake this wait when any of its objects
        // is signalled.
        for (ULONG i = 0; i < count; i++) k.Disp.Sleepers[objects[i]]++;
        SleepOnDispatcher(k, lock, deadline, IsCounted(thread));
        // Counts are dropped entry by entry, so an object listed twice is registered and released
        // twice; entries reaching zero are erased.
        for (ULONG i = 0; i < count; i++) {
            auto it = k.Disp.Sleepers.find(objects[i]);
            if (--it->second == 0) k.Disp.Sleepers.erase(it);
        }
    }
}

void InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state) {
    h->Type = type;
    h->Signalling = 0;
    h->Size = 0;
    h->Reserved = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

} // namespace

// IRQL.
extern "C" KIRQL KeGetCurrentIrql() { return Me()->Irql; }

// Raising to a lower level stops the machine; IRQL here is only the per-thread field.
extern "C" VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    PKTHREAD t = Me();
    if (NewIrql < t->Irql) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, NewIrql, "KeRaiseIrql to a lower IRQL");
    *OldIrql = t->Irql;
    t->Irql = NewIrql;
}

extern "C" VOID KeLowerIrql(KIRQL NewIrql) {
    PKTHREAD t = Me();
    if (NewIrql > t->Irql) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, NewIrql, "KeLowerIrql to a higher IRQL");
    t->Irql = NewIrql;
}

extern "C" KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Spin locks hold the owning thread's address, so a release by another thread is caught.
extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

// The lock word holds the owning thread's address, 0 when free.
extern "C" VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD t = Me();
    if (t->Irql < DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, t->Irql, "spin lock taken below DISPATCH_LEVEL");
    ULONG_PTR self = (ULONG_PTR)t;
    // A relaxed read suffices: only this thread can have stored its own address there.
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == self) {
        sim::Stop(0x0F /* SPIN_LOCK_ALREADY_OWNED */, (ULONG_PTR)SpinLock, "spin lock taken twice by one thread");
    }
    for (;;) {
        ULONG_PTR expected = 0;
        // Yields between attempts instead of spinning hard on the host CPU.
        if (__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        sched_yield();
    }
    // DpcService checks SpinLocksHeld to catch a DPC routine that returns still holding a lock.
    t->SpinLocksHeld++;
}

extern "C" VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD t = Me();
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != (ULONG_PTR)t) {
        sim::Stop(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)SpinLock, "releasing a spin lock the thread does not hold");
    }
    t->SpinLocksHeld--;
    // The release store publishes writes made under the lock to the next acquirer.
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

// Above DISPATCH_LEVEL stops the machine; the level is set directly, and the previous one stored
// for KeReleaseSpinLock to restore.
extern "C" VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    PKTHREAD t = Me();
    if (t->Irql > DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, t->Irql, "spin lock taken above DISPATCH_LEVEL");
    KIRQL old = t->Irql;
    t->Irql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
    *OldIrql = old;
}

extern "C" VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

// TRUE when the lock is free.
extern "C" BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_ACQUIRE) == 0; }

// Events.
extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // Notification events stay signalled until reset; synchronization events reset as they satisfy
    // one wait (see Apply).
    InitHeader(&Event->Header, Type == NotificationEvent ? DISPATCH_EVENT_NOTIFICATION : DISPATCH_EVENT_SYNCHRONIZATION,
               State ? 1 : 0);
}

// Returns the previous state; waiters are woken only if a wait is registered on this event.
extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "KeSetEvent");
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    ObjectSignalled(d, Event);
    return old;
}

// A reset never wakes anyone, so no state change is signalled.
extern "C" LONG KeResetEvent(PRKEVENT Event) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return old;
}

extern "C" VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

extern "C" LONG KeReadStateEvent(PRKEVENT Event) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return Event->Header.SignalState;
}

// Semaphores.
extern "C" VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    InitHeader(&Semaphore->Header, DISPATCH_SEMAPHORE, Count);
    Semaphore->Limit = Limit;
}

// Stops the machine on a non-positive adjustment or when the count would pass Limit, e.g. count 3,
// limit 4, adjustment 2.
extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    LONG old = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || old + Adjustment > Semaphore->Limit) {
        sim::Stop(0x28 /* SEMAPHORE_LIMIT_EXCEEDED */, (ULONG_PTR)Semaphore, "semaphore released past its limit");
    }
    Semaphore->Header.SignalState = old + Adjustment;
    ObjectSignalled(d, Semaphore);
    return old;
}

// Mutexes: re-entrant for their owner.
extern "C" VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
    // SignalState 1 means free; each acquire subtracts 1.
    InitHeader(&Mutex->Header, DISPATCH_MUTANT, 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

// State 0 means held once, -1 twice; release adds 1, and only on reaching 1 clears the owner and
// wakes waiters. Returns the state before release.
extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    PKTHREAD t = Me();
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    if (Mutex->OwnerThread != t) {
        sim::Stop(THREAD_NOT_MUTEX_OWNER, (ULONG_PTR)Mutex, "releasing a mutex the thread does not own");
    }
    LONG old = Mutex->Header.SignalState;
    Mutex->Header.SignalState = Mutex->Header.SignalState + 1;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        ObjectSignalled(d, Mutex);
    }
    return old;
}

extern "C" LONG KeReadStateMutex(PRKMUTEX Mutex) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return Mutex->Header.SignalState;
}

// Fast mutexes: not re-entrant, held at APC_LEVEL. Count is 1 when free; an uncontended acquire and
// release touch only Count, and a contended acquire waits on the synchronization event.
extern "C" VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

namespace {
// Called once Count is won: raises to APC_LEVEL and keeps the prior IRQL in the mutex for the
// release to restore.
void TakeFastMutexOwnership(PFAST_MUTEX FastMutex, PKTHREAD t) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    __atomic_store_n(&FastMutex->Owner, t, __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
}
} // namespace

extern "C" VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = Me();
    if (t->Irql > APC_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, t->Irql, "fast mutex taken above APC_LEVEL");
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == t) {
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)FastMutex, "fast mutex taken twice by one thread");
    }
    // Decrementing from 1 to 0 is the uncontended path; any other result means another holder, so
    // the thread waits on the synchronization event, each set of which releases one waiter.
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    TakeFastMutexOwnership(FastMutex, t);
}

extern "C" BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    // Succeeds only from the free state (Count 1) and never waits.
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) return FALSE;
    TakeFastMutexOwnership(FastMutex, Me());
    return TRUE;
}

extern "C" VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    PKTHREAD t = Me();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != t) {
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)FastMutex,
                  "releasing a fast mutex the thread does not hold");
    }
    // OldIrql is read before Count is released, because the next owner overwrites it in
    // TakeFastMutexOwnership.
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    __atomic_store_n(&FastMutex->Owner, (PKTHREAD) nullptr, __ATOMIC_RELAXED);
    // A result other than 1 means another thread has decremented Count and waits or is about to,
    // so the event is set to hand the mutex to one of them.
    if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
    KeLowerIrql(old);
}

// Waits. An alertable user-mode wait that ends for queued user APCs runs them before it returns
// STATUS_USER_APC, as the return to user mode would.
namespace ntos {
void DeliverUserApcs();
}
namespace {
// Runs queued user APCs on this thread when the wait ended for them.
NTSTATUS WithUserApcs(NTSTATUS status) {
    if (status == STATUS_USER_APC) DeliverUserApcs();
    return status;
}
} // namespace

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout) {
    return WithUserApcs(WaitCore(1, &Object, WaitAny, WaitMode, Alertable, Timeout));
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                             KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                             PKWAIT_BLOCK WaitBlockArray) {
    // Beyond THREAD_WAIT_OBJECTS a caller's wait block array is required; beyond
    // MAXIMUM_WAIT_OBJECTS the machine always stops.
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray)) {
        sim::Stop(0x0C /* MAXIMUM_WAIT_OBJECTS_EXCEEDED */, Count, "too many wait objects");
    }
    return WithUserApcs(WaitCore(Count, Object, WaitType, WaitMode, Alertable, Timeout));
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    NTSTATUS status = WithUserApcs(WaitCore(0, nullptr, WaitAny, WaitMode, Alertable, Interval));
    // A zero-object wait ends only by timeout, alert or APC; the timeout is the normal end of a
    // delay and reported as success.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// Counts down on entry and back up on leave; any nonzero value disables kernel APCs, so nested
// regions balance.
extern "C" VOID KeEnterCriticalRegion() { Me()->KernelApcDisable--; }
extern "C" VOID KeLeaveCriticalRegion() { Me()->KernelApcDisable++; }
extern "C" BOOLEAN KeAreApcsDisabled() { return Me()->KernelApcDisable != 0 || Me()->Irql >= APC_LEVEL; }
extern "C" BOOLEAN KeAreAllApcsDisabled() { return Me()->Irql >= APC_LEVEL; }

// DPCs run one at a time on the machine's DPC thread at DISPATCH_LEVEL.
extern "C" VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    // DpcData doubles as the queued marker: non-null while the DPC sits in a queue.
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->DpcData = nullptr;
}

namespace {
// An already queued DPC is left as it is with its first arguments, and false is returned.
bool QueueDpcLocked(Dispatcher& d, PRKDPC Dpc, PVOID a1, PVOID a2) {
    if (Dpc->DpcData) return false;
    Dpc->SystemArgument1 = a1;
    Dpc->SystemArgument2 = a2;
    Dpc->DpcData = &d;
    d.Dpcs.push_back(Dpc);
    SignalChanged(d);
    return true;
}
} // namespace

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return QueueDpcLocked(d, Dpc, SystemArgument1, SystemArgument2);
}

// Returns TRUE only if the DPC was still queued; one already taken by DpcService has DpcData
// cleared and returns FALSE.
extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    if (!Dpc->DpcData) return FALSE;
    for (auto it = d.Dpcs.begin(); it != d.Dpcs.end(); ++it) {
        if (*it == Dpc) {
            d.Dpcs.erase(it);
            break;
        }
    }
    Dpc->DpcData = nullptr;
    return TRUE;
}

namespace {
// True while DpcService runs a routine outside the lock; KeFlushQueuedDpcs and DispatcherIdle wait
// on it.
std::atomic<bool> g_DpcRunning{false};
}

// Returns once the queue is empty and no routine runs; DpcService signals after each routine,
// which wakes this wait.
extern "C" VOID KeFlushQueuedDpcs() {
    Kernel& k = K();
    std::unique_lock<std::mutex> lock(k.Disp.Lock);
    while (!k.Disp.Dpcs.empty() || g_DpcRunning.load()) k.Disp.Wake.wait(lock);
}

// Timers.
extern "C" VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // Timers start unsignalled; TimerService sets SignalState 1 when one falls due.
    InitHeader(&Timer->Header, Type == NotificationTimer ? DISPATCH_TIMER_NOTIFICATION : DISPATCH_TIMER_SYNCHRONIZATION,
               0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
}

extern "C" VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

namespace {
// Returns whether the timer was in the list, and leaves it out with Inserted cleared.
bool RemoveTimerLocked(Dispatcher& d, PKTIMER Timer) {
    if (!Timer->Inserted) return false;
    for (auto it = d.Timers.begin(); it != d.Timers.end(); ++it) {
        if (*it == Timer) {
            d.Timers.erase(it);
            break;
        }
    }
    Timer->Inserted = FALSE;
    return true;
}
} // namespace

extern "C" BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Dispatcher& d = K().Disp;
    // Relative due times count from now, e.g. -10000 is 1 ms later; absolute ones convert through
    // SystemTimeBase.
    uint64_t due = DeadlineFromTimeout(&DueTime);
    std::lock_guard<std::mutex> guard(d.Lock);
    // Setting a set timer moves it: it is removed, unsignalled and reinserted, and the return
    // tells whether it was set.
    bool was = RemoveTimerLocked(d, Timer);
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = due;
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    Timer->Inserted = TRUE;
    d.Timers.push_back(Timer);
    SignalChanged(d);
    return was;
}

extern "C" BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN KeCancelTimer(PKTIMER Timer) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return RemoveTimerLocked(d, Timer);
}

extern "C" BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    return Timer->Header.SignalState > 0;
}

// Time.
extern "C" ULONGLONG KeQueryInterruptTime() { return InterruptTime(); }
// The tick length in 100 ns units, from which the tick count and the coarse system time are
// derived.
extern "C" ULONG KeQueryTimeIncrement() { return 156250; }
// As on Windows, the system time moves once per clock tick; the precise form reads the clock itself.
extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    uint64_t now = InterruptTime();
    // Rounded down to a whole tick: with interrupt time 400000, 400000 - 87500 = 312500 is added
    // to SystemTimeBase.
    CurrentTime->QuadPart = K().Time.SystemTimeBase + (LONGLONG)(now - now % KeQueryTimeIncrement());
}
extern "C" VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = K().Time.SystemTimeBase + (LONGLONG)InterruptTime();
}
extern "C" VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    // Whole ticks since interrupt time 0, e.g. 400000 / 156250 = 2.
    CurrentCount->QuadPart = (LONGLONG)(InterruptTime() / KeQueryTimeIncrement());
}

namespace ntos {

// The timer service: fires due timers (signal, re-arm periodic ones, queue their DPCs).
static void TimerService(Kernel* k) {
    // Holds Disp.Lock except while waiting; each pass fires at most the earliest timer, then loops
    // to look again.
    std::unique_lock<std::mutex> lock(k->Disp.Lock);
    while (!k->ServiceStop) {
        uint64_t now = InterruptTime();
        PKTIMER next = nullptr;
        for (PKTIMER t : k->Disp.Timers) {
            if (!next || t->DueTime.QuadPart < next->DueTime.QuadPart) next = t;
        }
        if (next && next->DueTime.QuadPart <= now) {
            RemoveTimerLocked(k->Disp, next);
            next->Header.SignalState = 1;
            if (next->Period > 0) {
                // Period is in milliseconds, times 10000 for 100 ns units, added to the old due
                // time rather than now; e.g. period 5 adds 50000.
                next->DueTime.QuadPart += (uint64_t)next->Period * 10000;
                next->Inserted = TRUE;
                k->Disp.Timers.push_back(next);
            }
            // The DPC receives the firing interrupt time as its first argument; if it is still
            // queued this insert is dropped.
            if (next->Dpc) QueueDpcLocked(k->Disp, next->Dpc, (PVOID)(ULONG_PTR)now, nullptr);
            SignalChanged(k->Disp);
            continue;
        }
        // In manual mode only AdvanceClock moves time and it signals, so no timed wait is needed.
        if (k->Time.Manual.load() || !next) {
            k->Disp.Wake.wait(lock);
        } else {
            uint64_t delta = next->DueTime.QuadPart - now;
            k->Disp.Wake.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(delta, 10000000000ULL) * 100));
        }
    }
}

// Boot number of the kernel whose DPC thread has started; StartDispatcherServices spins until it
// matches.
static std::atomic<uint64_t> g_DpcThreadBoot{0};

static void DpcService(Kernel* k) {
    PETHREAD self = CurrentThread();
    g_DpcThreadBoot = k->BootNumber; // adopted: its reference on the System process is taken
    std::unique_lock<std::mutex> lock(k->Disp.Lock);
    while (!k->ServiceStop) {
        if (k->Disp.Dpcs.empty()) {
            k->Disp.Wake.wait(lock);
            continue;
        }
        PKDPC dpc = k->Disp.Dpcs.front();
        k->Disp.Dpcs.pop_front();
        // Cleared before the routine runs, so the routine or another thread may queue the DPC
        // again meanwhile.
        dpc->DpcData = nullptr;
        g_DpcRunning = true;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        // The routine runs without Disp.Lock, since setting events, timers or DPCs from it takes
        // that lock.
        lock.unlock();
        self->Tcb.Irql = DISPATCH_LEVEL;
        routine(dpc, context, a1, a2);
        // A DPC routine must return at DISPATCH_LEVEL holding no spin lock.
        if (self->Tcb.Irql != DISPATCH_LEVEL || self->Tcb.SpinLocksHeld) {
            sim::Stop(IRQL_NOT_LESS_OR_EQUAL, self->Tcb.Irql,
                      "DPC routine returned at a changed IRQL or holding a lock");
        }
        self->Tcb.Irql = PASSIVE_LEVEL;
        lock.lock();
        g_DpcRunning = false;
        SignalChanged(k->Disp);
    }
}

void StartDispatcherServices(Kernel& k) {
    k.TimerThread = std::thread(TimerService, &k);
    k.DpcThread = std::thread(DpcService, &k);
    // The machine is up only once its DPC thread holds its thread object, so counts taken after boot hold.
    while (g_DpcThreadBoot.load() != k.BootNumber) std::this_thread::yield();
}

// ServiceStop is set and signalled under the lock so both service loops see it on their next pass
// before being joined.
void StopDispatcherServices(Kernel& k) {
    {
        std::lock_guard<std::mutex> guard(k.Disp.Lock);
        k.ServiceStop = true;
        SignalChanged(k.Disp);
    }
    if (k.TimerThread.joinable()) k.TimerThread.join();
    if (k.DpcThread.joinable()) k.DpcThread.join();
}

// Idle means no DPC queued or running and no timer due; AdvanceClock spins on this so each step's
// effects settle.
bool DispatcherIdle(Kernel& k) {
    std::lock_guard<std::mutex> guard(k.Disp.Lock);
    if (!k.Disp.Dpcs.empty() || g_DpcRunning.load()) return false;
    uint64_t now = InterruptTime();
    for (PKTIMER t : k.Disp.Timers) {
        if (t->DueTime.QuadPart <= now) return false;
    }
    return true;
}

// For threads outside a wait: returns at once with no kernel or a running machine, otherwise never
// returns.
void ParkIfPoweredOff() {
    Kernel* k = CurrentKernel();
    if (!k || !k->PoweredOff.load()) return;
    std::unique_lock<std::mutex> lock(k->Disp.Lock);
    ParkLocked(*k, lock, CurrentThread());
}

} // namespace ntos

namespace sim {

// Keeps interrupt time continuous across the switch: manual time starts at the current value, and
// real time resumes from the manual value as its offset.
void SetManualClock(bool manual) {
    Kernel& k = K();
    std::lock_guard<std::mutex> guard(k.Disp.Lock);
    if (manual == k.Time.Manual.load()) return;
    uint64_t now = InterruptTime();
    if (manual) {
        k.Time.ManualInterruptTime = now;
    } else {
        k.Time.RealStart = std::chrono::steady_clock::now();
        k.Time.RealOffset = now;
    }
    k.Time.Manual = manual;
    SignalChanged(k.Disp);
}

void AdvanceClock(uint64_t hundredNanoseconds) {
    Kernel& k = K();
    if (!k.Time.Manual.load()) return;
    // Moves manual time to the target, stopping at every timer due time in between.
    uint64_t target = k.Time.ManualInterruptTime.load() + hundredNanoseconds;
    // Step from one timer's due time to the next, so each expiry runs its DPC before the next one.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(k.Disp.Lock);
            // Picks the nearest due time after the current time and before target; e.g. from 0 to
            // 100 with timers at 30 and 70 the steps are 30, 70, 100.
            uint64_t step = target;
            for (PKTIMER t : k.Disp.Timers) {
                if (t->DueTime.QuadPart > k.Time.ManualInterruptTime.load() && t->DueTime.QuadPart < step) {
                    step = t->DueTime.QuadPart;
                }
            }
            k.Time.ManualInterruptTime = step;
            SignalChanged(k.Disp);
        }
        while (!DispatcherIdle(k)) sched_yield();
        // Stops once the target is reached; every step before it waited for due timers and DPCs to
        // finish.
        if (k.Time.ManualInterruptTime.load() >= target) break;
    }
}

} // namespace sim
