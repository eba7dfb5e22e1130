// The store's gate (see StoreGate.h).
#include "StoreGate.h"

VOID InitializeStoreGate(VolumeStore* Store) {
    RtlZeroMemory(&Store->Counts, sizeof(Store->Counts));
    KeInitializeEvent(&Store->IoDrained, NotificationEvent, FALSE);
    // A synchronization event that starts signaled serves as a lock: each wait takes it and each
    // set lets one waiter through.
    KeInitializeEvent(&Store->WholeStoreLock, SynchronizationEvent, TRUE);
}

VOID SetStoreFlags(VolumeStore* Store, LONG Flags) { InterlockedOr(&Store->StoreFlags, Flags); }
VOID ClearStoreFlags(VolumeStore* Store, LONG Flags) { InterlockedAnd(&Store->StoreFlags, ~Flags); }

NTSTATUS EnterStoreIo(VolumeStore* Store, BOOLEAN Write, PULONG Slot) {
    *Slot = CurrentSplitCounterSlot();
    // The I/O is counted in flight before the flags are read. A whole-store operation that sets
    // BUSY after this point therefore still sees the count and waits for it.
    AddSplitCounterGroup(&Store->Counts, *Slot, &StoreCounts::IoInFlight, 1);
    LONG flags = ReadAcquire(&Store->StoreFlags);
    NTSTATUS status = STATUS_SUCCESS;
    // While busy, writes are refused for every store, but reads only for RAM stores. Image-backed
    // reads go on.
    if ((flags & STORE_FLAG_BUSY) && (Write || (flags & STORE_FLAG_MEMORY))) {
        status = STATUS_FILE_LOCK_CONFLICT;
    } else if (Write && (flags & STORE_FLAG_FORMATTING)) {
        status = STATUS_MEDIA_WRITE_PROTECTED;
    }
    // A refused I/O leaves the count at once, so the caller never calls LeaveStoreIo for it.
    if (!NT_SUCCESS(status)) LeaveStoreIo(Store, *Slot);
    return status;
}

// A whole-store operation waiting for the drain rechecks the sum each time the event is set.
VOID LeaveStoreIo(VolumeStore* Store, ULONG Slot) {
    AddSplitCounterGroup(&Store->Counts, Slot, &StoreCounts::IoInFlight, -1);
    // The event is set only while a whole-store operation is waiting, so ordinary I/O does not
    // signal it otherwise.
    if (ReadAcquire(&Store->StoreFlags) & STORE_FLAG_BUSY) {
        KeSetEvent(&Store->IoDrained, IO_NO_INCREMENT, FALSE);
    }
}

VOID BeginWholeStoreOperation(VolumeStore* Store) {
    KeWaitForSingleObject(&Store->WholeStoreLock, Executive, KernelMode, FALSE, nullptr);
    // The event is cleared before BUSY is set. Any leaver that sees BUSY then sets it afterwards,
    // and that wakeup is not lost.
    KeClearEvent(&Store->IoDrained);
    SetStoreFlags(Store, STORE_FLAG_BUSY);
    while (ReadSplitCounterGroup(&Store->Counts, &StoreCounts::IoInFlight) != 0) {
        KeWaitForSingleObject(&Store->IoDrained, Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(&Store->IoDrained);
    }
}

VOID EndWholeStoreOperation(VolumeStore* Store) {
    ClearStoreFlags(Store, STORE_FLAG_BUSY);
    KeSetEvent(&Store->WholeStoreLock, IO_NO_INCREMENT, FALSE);
}
