// The store's gate: ordinary reads and writes against whole-store operations.
//
// Ordinary I/O enters by counting itself in flight and then testing the flags, so a whole-store operation,
// which sets STORE_FLAG_BUSY first and then waits until nothing is in flight, never overlaps an ordinary
// I/O that passed the test. Whole-store operations of one store run one at a time.
#pragma once

#include "VolumeStore.h"

// Sets up the gate of a new store (nothing in flight, no whole-store operation).
VOID InitializeStoreGate(VolumeStore* Store);

VOID SetStoreFlags(VolumeStore* Store, LONG Flags);
VOID ClearStoreFlags(VolumeStore* Store, LONG Flags);

// Admits an ordinary I/O: STATUS_FILE_LOCK_CONFLICT while busy (reads: RAM stores only), for writes
// STATUS_MEDIA_WRITE_PROTECTED while formatting. On success the caller must call LeaveStoreIo with the
// slot of the in-flight count it was counted in.
NTSTATUS EnterStoreIo(VolumeStore* Store, BOOLEAN Write, PULONG Slot);
VOID LeaveStoreIo(VolumeStore* Store, ULONG Slot);

// Waits for any other whole-store operation to end, sets STORE_FLAG_BUSY and waits until the ordinary
// I/O in flight has left. Below DISPATCH_LEVEL.
VOID BeginWholeStoreOperation(VolumeStore* Store);
// Clears STORE_FLAG_BUSY and admits the next whole-store operation.
VOID EndWholeStoreOperation(VolumeStore* Store);
