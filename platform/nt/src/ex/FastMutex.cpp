// Fast mutexes: executive locks over a synchronization event, held at APC_LEVEL.
#include "ke/Dispatcher.h"

#include <sim/Verifier.h>

using namespace ntos;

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
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    TakeFastMutexOwnership(FastMutex, t);
}

extern "C" BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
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
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    __atomic_store_n(&FastMutex->Owner, (PKTHREAD) nullptr, __ATOMIC_RELAXED);
    if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
    KeLowerIrql(old);
}
