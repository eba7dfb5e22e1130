// The housekeeping thread's loop and its walks.
#include "Housekeeping.h"

#include "EngineState.h"
#include "EngineThread.h"
#include "KeyedTable.h"
#include "TaggedReference.h"
#include "VolumeEntry.h"

namespace {

// Set to 1 by StopHousekeepingThread; the loop checks it after each wake and before each pass.
volatile LONG g_StopRequested;

// 100 ms, as a relative interval of 100 ns units.
constexpr LONGLONG kPollInterval = -1000000;

// The loop polls only while the volume table's list holds an entry; otherwise it blocks on
// HousekeepingEvent.
BOOLEAN AnyVolumeExists() {
    KeyedTable* table = VolumeTable;
    return table && table->List && ReadAcquire64(&table->List->Count) > 0;
}

} // namespace

BOOLEAN PruneClientCallback(PVOID, KeyedTable*, TableElement* Element, KeyedTableEntry* Entry, ULONG, PVOID) {
    // The client table's key is the thread object's pointer, so it is turned back into a PETHREAD
    // to ask whether that thread is ending.
    if (PsIsThreadTerminating(reinterpret_cast<PETHREAD>(static_cast<ULONG_PTR>(Entry->Key)))) {
        // The list's release routine runs the table's destructor, which drops the thread reference.
        TableElement* element = Element;
        RemoveTableElement(&element, TRUE);
    }
    return TRUE;
}

VOID RunHousekeepingPass() {
    PAGED_CODE();
    ReleasedVolumes released{nullptr};
    AcquireGlobalMutex();
    if (VolumeTable) TableEnumerate(VolumeTable, ReleaseIdleVolumeCallback, &released);
    if (ClientTable) TableEnumerate(ClientTable, PruneClientCallback, nullptr);
    ReleaseGlobalMutex();
    DestroyReleasedVolumes(&released);
}

VOID HousekeepingThread(PVOID) {
    PAGED_CODE();
    for (;;) {
        if (AnyVolumeExists()) {
            LARGE_INTEGER interval;
            interval.QuadPart = kPollInterval;
            // KeDelayExecutionThread needs an IRQL below DISPATCH_LEVEL, hence the check before
            // the 100 ms delay.
            if (KeGetCurrentIrql() < DISPATCH_LEVEL) KeDelayExecutionThread(KernelMode, FALSE, &interval);
        } else {
            // No timeout: only a KeSetEvent on HousekeepingEvent, such as the one from
            // StopHousekeepingThread, wakes the thread here.
            KeWaitForSingleObject(&HousekeepingEvent, Executive, KernelMode, FALSE, nullptr);
        }
        // Checked after the wake and before the pass, so a stop request ends the thread without a
        // further walk.
        if (ReadAcquire(&g_StopRequested)) return;
        RunHousekeepingPass();
    }
}

NTSTATUS StartHousekeepingThread() {
    PAGED_CODE();
    // Cleared so that a thread started after an earlier stop does not exit at once.
    InterlockedExchange(&g_StopRequested, 0);
    HousekeepingThreadObject = nullptr;
    // The thread object comes back referenced, which is what lets StopHousekeepingThread wait for
    // the thread's end.
    return StartEngineThread(HousekeepingThread, nullptr, &HousekeepingThreadObject);
}

VOID StopHousekeepingThread() {
    PAGED_CODE();
    if (!HousekeepingThreadObject) return;
    InterlockedExchange(&g_StopRequested, 1);
    // Wakes a thread blocked on the event; a thread in its 100 ms delay sees the flag on its next
    // wake.
    KeSetEvent(&HousekeepingEvent, IO_NO_INCREMENT, FALSE);
    // Waits until the thread has ended, so no code of the driver's image still runs once the
    // start's failure path returns.
    KeWaitForSingleObject(HousekeepingThreadObject, Executive, KernelMode, FALSE, nullptr);
    DereferenceObjectTagged(HousekeepingThreadObject);
    HousekeepingThreadObject = nullptr;
}

BOOLEAN IsHousekeepingThreadRunning() { return HousekeepingThreadObject != nullptr; }
