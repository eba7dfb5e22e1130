// The process-start handler slot, read and written with atomic exchanges.
#include "ProcessStartCallback.h"

#include "TaggedReference.h"

namespace {
PVOID g_ProcessStartHandler; // the process-start handler slot
} // namespace

VOID ProcessNotifyRoutine(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
    UNREFERENCED_PARAMETER(ParentId);
    if (!Create) return;
    auto handler = reinterpret_cast<PROCESS_START_HANDLER>(
        InterlockedCompareExchangePointer(&g_ProcessStartHandler, nullptr, nullptr));
    if (!handler || ProcessId == (HANDLE)-1) return;
    PEPROCESS process;
    if (!NT_SUCCESS(PsLookupProcessByProcessId(ProcessId, &process))) return;
    handler(ProcessId, process); // on the creating thread; it may wait
    DereferenceObjectTagged(process);
}

NTSTATUS SetProcessStartCallback(PROCESS_START_HANDLER Handler) {
    PVOID installed = InterlockedCompareExchangePointer(&g_ProcessStartHandler, nullptr, nullptr);
    if (installed) {
        if (Handler) {
            InterlockedExchangePointer(&g_ProcessStartHandler, reinterpret_cast<PVOID>(Handler));
            return STATUS_SUCCESS;
        }
        InterlockedExchangePointer(&g_ProcessStartHandler, nullptr);
        NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, TRUE);
        return status == STATUS_PROCEDURE_NOT_FOUND ? STATUS_SUCCESS : status;
    }
    if (!Handler) return STATUS_SUCCESS;
    InterlockedExchangePointer(&g_ProcessStartHandler, reinterpret_cast<PVOID>(Handler));
    NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, FALSE);
    if (!NT_SUCCESS(status)) InterlockedExchangePointer(&g_ProcessStartHandler, nullptr);
    return status;
}
