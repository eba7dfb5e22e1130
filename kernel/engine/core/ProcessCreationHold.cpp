// The hold on process creation during the boot mount.
#include "ProcessCreationHold.h"

#include "EngineState.h"
#include "ProcessStartCallback.h"

namespace {

// Runs in each process's creation notification and waits for StoresOpenedEvent only for the time
// left until ProcessHoldDeadline; a creation after the deadline passes at once.
VOID WaitForStoresOpened(HANDLE, PEPROCESS) {
    ULONGLONG now = KeQueryInterruptTime();
    if (now >= ProcessHoldDeadline) return;
    LARGE_INTEGER timeout;
    // Negative means relative: with 12 seconds left the timeout is -120000000 units of 100 ns.
    timeout.QuadPart = -static_cast<LONGLONG>(ProcessHoldDeadline - now);
    KeWaitForSingleObject(&StoresOpenedEvent, Executive, KernelMode, FALSE, &timeout);
}

} // namespace

NTSTATUS BeginProcessCreationHold() {
    PAGED_CODE();
    KeInitializeEvent(&StoresOpenedEvent, NotificationEvent, FALSE);
    ProcessHoldDeadline = KeQueryInterruptTime() + PROCESS_HOLD_LIMIT;
    return SetProcessStartCallback(WaitForStoresOpened);
}

VOID ReleaseProcessCreationHold() { KeSetEvent(&StoresOpenedEvent, IO_NO_INCREMENT, FALSE); }

VOID EndProcessCreationHold() {
    PAGED_CODE();
    SetProcessStartCallback(nullptr);
}
