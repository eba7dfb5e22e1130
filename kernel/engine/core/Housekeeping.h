// The housekeeping thread: removes released volumes once nothing uses them and drops the registrations
// of client threads that have ended.
#pragma once

#include <wdm.h>

struct KeyedTable;
struct KeyedTableEntry;
struct TableElement;

// Starts the thread (it waits for HousekeepingEvent while no volume exists).
NTSTATUS StartHousekeepingThread();
// Ends the thread and waits until it has ended. Only a start that fails after the thread started calls
// it: the thread must not outlive the driver's image.
VOID StopHousekeepingThread();
// TRUE from a successful StartHousekeepingThread until StopHousekeepingThread.
BOOLEAN IsHousekeepingThreadRunning();

// The thread's loop, and one pass of it: under GlobalMutex the volume walk, then the client walk; then the
// volumes the walk released are destroyed, outside the mutex.
VOID HousekeepingThread(PVOID Context);
VOID RunHousekeepingPass();

// The client walk's step: drops the entry of a thread that is terminating.
BOOLEAN PruneClientCallback(PVOID Context, KeyedTable* Table, TableElement* Element, KeyedTableEntry* Entry,
                            ULONG PayloadLength, PVOID Extra);
