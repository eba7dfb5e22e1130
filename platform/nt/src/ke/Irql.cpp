// IRQL, spin locks and critical regions of the current thread.
#include "Dispatcher.h"

#include <sim/Verifier.h>

#include <sched.h>

using namespace ntos;

// IRQL.
extern "C" KIRQL KeGetCurrentIrql() { return Me()->Irql; }

// Raising to the same IRQL is allowed; only a lower target stops the machine. The old level is
// written out before the new one, so the caller can hand it back to KeLowerIrql.
extern "C" VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    PKTHREAD t = Me();
    if (NewIrql < t->Irql) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, NewIrql, "KeRaiseIrql to a lower IRQL");
    *OldIrql = t->Irql;
    t->Irql = NewIrql;
}

// Only the direction is checked: lowering to the current level is allowed and changes nothing.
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

// The caller must already be at DISPATCH_LEVEL or above; KeAcquireSpinLock raises first and then
// calls here.
extern "C" VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD t = Me();
    if (t->Irql < DISPATCH_LEVEL) sim::Stop(IRQL_NOT_LESS_OR_EQUAL, t->Irql, "spin lock taken below DISPATCH_LEVEL");
    ULONG_PTR self = (ULONG_PTR)t;
    // Without this check, a second acquire by the owner would spin forever, because the lock never
    // returns to 0 while its owner waits on it.
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == self) {
        sim::Stop(0x0F /* SPIN_LOCK_ALREADY_OWNED */, (ULONG_PTR)SpinLock, "spin lock taken twice by one thread");
    }
    for (;;) {
        ULONG_PTR expected = 0;
        // The word goes from 0 to the thread's address, with acquire ordering for what the lock
        // guards. The host thread yields between tries so the holder can run.
        if (__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        sched_yield();
    }
    // DpcService stops the machine if a routine returns with this count above zero.
    t->SpinLocksHeld++;
}

extern "C" VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD t = Me();
    // A value of 0 (lock free) also fails this check, so releasing a free lock stops the machine.
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != (ULONG_PTR)t) {
        sim::Stop(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)SpinLock, "releasing a spin lock the thread does not hold");
    }
    t->SpinLocksHeld--;
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

// The IRQL is set directly rather than through KeRaiseIrql, so a caller already at DISPATCH_LEVEL
// stays there. OldIrql is written only once the lock is held.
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

extern "C" BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_ACQUIRE) == 0; }

// Critical regions nest by driving the count negative: two enters give -2 and one leave gives -1,
// and KeAreApcsDisabled still reports true.
extern "C" VOID KeEnterCriticalRegion() { Me()->KernelApcDisable--; }
extern "C" VOID KeLeaveCriticalRegion() { Me()->KernelApcDisable++; }
extern "C" BOOLEAN KeAreApcsDisabled() { return Me()->KernelApcDisable != 0 || Me()->Irql >= APC_LEVEL; }
extern "C" BOOLEAN KeAreAllApcsDisabled() { return Me()->Irql >= APC_LEVEL; }
