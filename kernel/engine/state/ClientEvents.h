// Registered clients and the events sent to them by user-mode APC.
#pragma once

#include <wdm.h>

struct ControlRequest;
struct KeyedTable;
struct KeyedTableEntry;
struct TableElement;

// Sends one event about the volume of the handle (which may be gone by now) to every registered client.
// With TakeLock the walk holds GlobalMutex; without it the caller already holds it.
VOID NotifyClients(ULONGLONG VolumeHandle, ULONG EventCode, BOOLEAN TakeLock);

// IOCTL_MEMV_REGISTER_NOTIFY after its input checks: registers (ApcRoutine set) or unregisters the thread
// behind ThreadHandle. The handle must grant THREAD_SET_CONTEXT and name a thread of the caller's process.
NTSTATUS HandleRegisterNotify(ControlRequest* Request);

// The walk step of NotifyClients; Context is the event (code and handle).
BOOLEAN NotifyClientCallback(PVOID Context, KeyedTable* Table, TableElement* Element, KeyedTableEntry* Entry,
                             ULONG PayloadLength, PVOID Extra);

// ClientTable's destructor: a removed entry drops the engine's reference on its thread; a replaced value
// keeps it.
VOID DereferenceTableObjectCallback(PVOID Context, ULONG Reason, KeyedTable* Table, TableElement* Element,
                                    KeyedTableEntry* Entry);
