// Dispatcher objects and waits: events, semaphores, mutexes, the wait itself, and parking the threads of a
// machine that was powered off.
#include "Dispatcher.h"

#include <sim/Verifier.h>

#include <chrono>

using namespace ntos;

namespace ntos {

void SignalChanged(Dispatcher& d) {
    d.Generation++;
    d.WakeEpoch++;
    if (d.Running && d.CountedSleepers) *d.Running += d.CountedSleepers;
    d.CountedSleepers = 0;
    d.Wake.notify_all();
}

// A signalled dispatcher object: sleeping waits are woken only when one of them waits for it.
void ObjectSignalled(Dispatcher& d, const void* object) {
    if (d.Sleepers.count(object))
        SignalChanged(d);
    else
        d.Generation++;
}

} // namespace ntos

namespace {

// Sleeps on the dispatcher condition of k (the kernel whose lock is held: a thread of a machine that was
// shut down keeps to its own kernel, not the one booted since) until woken or the deadline passes.
void SleepOnDispatcher(Kernel& k, std::unique_lock<std::mutex>& lock, uint64_t deadline, bool counted) {
    if (counted) {
        k.RunningThreads--;
        k.Disp.CountedSleepers++;
    }
    uint64_t epoch = k.Disp.WakeEpoch;
    if (k.Time.Manual.load() || deadline == UINT64_MAX) {
        k.Disp.Wake.wait(lock);
    } else {
        uint64_t now = InterruptTime();
        uint64_t delta = deadline > now ? deadline - now : 0;
        k.Disp.Wake.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(delta, 10000000000ULL) * 100));
    }
    // Woken by a state change: that change counted the thread as running already.
    if (counted && k.Disp.WakeEpoch == epoch) {
        k.Disp.CountedSleepers--;
        k.RunningThreads++;
    }
}

bool IsCounted(PETHREAD t) { return t->SystemThread; }

} // namespace

namespace ntos {

[[noreturn]] void ParkLocked(Kernel& k, std::unique_lock<std::mutex>& lock, PETHREAD t) {
    if (IsCounted(t)) k.RunningThreads--;
    for (;;) k.Disp.Wake.wait(lock);
}

} // namespace ntos

namespace {

// Whether an object can satisfy a wait by the thread now; Apply takes what the wait consumes.
bool Ready(PDISPATCHER_HEADER h, PKTHREAD t) {
    if (h->Type == DISPATCH_MUTANT) {
        auto* m = (PKMUTEX)h;
        return h->SignalState > 0 || m->OwnerThread == t;
    }
    return h->SignalState > 0;
}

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

NTSTATUS WaitCore(ULONG count, PVOID* objects, WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                  PLARGE_INTEGER timeout) {
    PETHREAD thread = CurrentThread();
    PKTHREAD me = &thread->Tcb;
    bool poll = timeout && timeout->QuadPart == 0;
    if (me->Irql >= DISPATCH_LEVEL && !poll) {
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, me->Irql, "waiting at DISPATCH_LEVEL or above");
    }
    Kernel& k = K();
    uint64_t deadline = DeadlineFromTimeout(timeout);
    std::unique_lock<std::mutex> lock(k.Disp.Lock);
    for (;;) {
        if (k.PoweredOff.load()) ParkLocked(k, lock, thread);
        // A program's own wait, alertable or not, ends when its thread or its process ends; the system call
        // then ends the thread.
        if (thread->InUserWait.load() && (thread->Terminating.load() || thread->Process->Terminating.load()))
            return STATUS_THREAD_IS_TERMINATING;
        if (type == WaitAny) {
            for (ULONG i = 0; i < count; i++) {
                auto* h = (PDISPATCHER_HEADER)objects[i];
                if (Ready(h, me)) {
                    Apply(h, me);
                    return STATUS_WAIT_0 + (NTSTATUS)i;
                }
            }
        } else {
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
        if (InterruptTime() >= deadline) return STATUS_TIMEOUT;
        for (ULONG i = 0; i < count; i++) k.Disp.Sleepers[objects[i]]++;
        SleepOnDispatcher(k, lock, deadline, IsCounted(thread));
        for (ULONG i = 0; i < count; i++) {
            auto it = k.Disp.Sleepers.find(objects[i]);
            if (--it->second == 0) k.Disp.Sleepers.erase(it);
        }
    }
}

} // namespace

namespace ntos {

void InitHeader(PDISPATCHER_HEADER h, UCHAR type, LONG state) {
    h->Type = type;
    h->Signalling = 0;
    h->Size = 0;
    h->Reserved = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

} // namespace ntos

// Events.
extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitHeader(&Event->Header, Type == NotificationEvent ? DISPATCH_EVENT_NOTIFICATION : DISPATCH_EVENT_SYNCHRONIZATION,
               State ? 1 : 0);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "KeSetEvent");
    Dispatcher& d = K().Disp;
    std::lock_guard<std::mutex> guard(d.Lock);
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    ObjectSignalled(d, Event);
    return old;
}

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
    InitHeader(&Mutex->Header, DISPATCH_MUTANT, 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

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
// Waits. An alertable user-mode wait that ends for queued user APCs runs them before it returns
// STATUS_USER_APC, as the return to user mode would.
namespace ntos {
void DeliverUserApcs();
}
namespace {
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
    if (Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray)) {
        sim::Stop(0x0C /* MAXIMUM_WAIT_OBJECTS_EXCEEDED */, Count, "too many wait objects");
    }
    return WithUserApcs(WaitCore(Count, Object, WaitType, WaitMode, Alertable, Timeout));
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    NTSTATUS status = WithUserApcs(WaitCore(0, nullptr, WaitAny, WaitMode, Alertable, Interval));
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

namespace ntos {

void ParkIfPoweredOff() {
    Kernel* k = CurrentKernel();
    if (!k || !k->PoweredOff.load()) return;
    std::unique_lock<std::mutex> lock(k->Disp.Lock);
    ParkLocked(*k, lock, CurrentThread());
}

} // namespace ntos
