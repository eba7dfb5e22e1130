// Calls into the engine for a child disk. Each passes the child's engine gate: a child that is missing, or
// whose gate was drained, gets STATUS_DELETE_PENDING and the engine is not called. Below DISPATCH_LEVEL only.
#pragma once

#include "BusState.h"

NTSTATUS NotifyEngine(ChildRecord* Child, ULONG NotifyCode, ULONGLONG Extra);
NTSTATUS QueryEngine(ChildRecord* Child, ULONG QueryCode, PVOID Reply);
NTSTATUS TransferWithEngine(ChildRecord* Child, BOOLEAN Write, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                            PIO_STATUS_BLOCK IoStatus);
// The removal query: STATUS_SUCCESS when the engine allows it (STATUS_DELETE_PENDING counts as yes),
// STATUS_INVALID_DEVICE_STATE when it refuses, else the query's failure.
NTSTATUS AskEngineCanRemove(ChildRecord* Child);

// Marks the child missing and waits until no call of it is inside the engine; afterwards none starts.
// Runs at most once per child; later calls return at once.
VOID CloseEngineGate(ChildRecord* Child);
