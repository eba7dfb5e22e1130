// GetNumaHighestNodeNumber over NtQuerySystemInformation(SystemNumaProcessorMap).
#include "Win32Internal.h"

extern "C" BOOL WINAPI GetNumaHighestNodeNumber(PULONG HighestNodeNumber) {
    if (!HighestNodeNumber) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    SYSTEM_NUMA_INFORMATION numa{};
    ULONG returned = 0;
    // The full SYSTEM_NUMA_INFORMATION is asked for, but only HighestNodeNumber is read from it. A
    // failing status leaves through win32::FailWith, and the output is not written.
    NTSTATUS status = NtQuerySystemInformation(SystemNumaProcessorMap, &numa, sizeof(numa), &returned);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    *HighestNodeNumber = numa.HighestNodeNumber;
    return TRUE;
}
