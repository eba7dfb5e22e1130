// Remove locks. The count starts at 1 (the lock's own hold); every acquisition adds one. The removal marks
// the lock removed, gives back its caller's hold and the lock's own, and waits for the count to reach 0:
// an acquisition that comes after the mark gives its count back and fails with STATUS_DELETE_PENDING.
#include "Kernel.h"

#include <sim/Verifier.h>

namespace {

void CheckSize(ULONG size, PIO_REMOVE_LOCK lock) {
    if (size != sizeof(IO_REMOVE_LOCK))
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)lock, "remove lock routine with a wrong lock size");
}

bool IsRemoved(PIO_REMOVE_LOCK lock) { return __atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST) != 0; }

// Gives back one hold; the last one after the removal began wakes the removal.
void Release(PIO_REMOVE_LOCK lock) {
    LONG left = __atomic_sub_fetch(&lock->Common.IoCount, 1, __ATOMIC_SEQ_CST);
    if (left < 0) sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)lock, "remove lock released too often");
    if (left == 0) {
        if (!IsRemoved(lock))
            sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)lock, "remove lock's own hold released");
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

} // namespace

extern "C" VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG, ULONG, ULONG, ULONG RemlockSize) {
    CheckSize(RemlockSize, Lock);
    Lock->Common.Removed = FALSE;
    Lock->Common.Reserved[0] = Lock->Common.Reserved[1] = Lock->Common.Reserved[2] = 0;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
}

extern "C" NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, PCSTR, ULONG, ULONG RemlockSize) {
    CheckSize(RemlockSize, RemoveLock);
    // After the removal drained the lock (a request arriving before the device is deleted), the count goes
    // from 0 to 1 and back, and the acquisition fails as any other after the removal began.
    __atomic_add_fetch(&RemoveLock->Common.IoCount, 1, __ATOMIC_SEQ_CST);
    if (IsRemoved(RemoveLock)) {
        Release(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

extern "C" VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, ULONG RemlockSize) {
    CheckSize(RemlockSize, RemoveLock);
    Release(RemoveLock);
}

extern "C" VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID, ULONG RemlockSize) {
    CheckSize(RemlockSize, RemoveLock);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
    if (__atomic_exchange_n(&RemoveLock->Common.Removed, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST))
        sim::Stop(DRIVER_VERIFIER_DETECTED_VIOLATION, (ULONG_PTR)RemoveLock, "remove lock removed twice");
    Release(RemoveLock); // the caller's hold
    Release(RemoveLock); // the lock's own
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
