// GlobalMemoryStatusEx over NtQuerySystemInformation(SystemPerformanceInformation). The machine has no
// paging file, so its commit limit is its physical memory; virtual memory is reported as the user-mode
// address space of a 64-bit process.
#include "Win32Internal.h"

extern "C" BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer) {
    if (!lpBuffer || lpBuffer->dwLength != sizeof(MEMORYSTATUSEX)) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    SYSTEM_PERFORMANCE_INFORMATION performance{};
    ULONG returned = 0;
    NTSTATUS status =
        NtQuerySystemInformation(SystemPerformanceInformation, &performance, sizeof(performance), &returned);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    DWORDLONG total = (DWORDLONG)performance.CommitLimit * PAGE_SIZE;
    DWORDLONG available = (DWORDLONG)performance.AvailablePages * PAGE_SIZE;
    lpBuffer->dwMemoryLoad = total ? (DWORD)((total - available) * 100 / total) : 0;
    lpBuffer->ullTotalPhys = total;
    lpBuffer->ullAvailPhys = available;
    lpBuffer->ullTotalPageFile = total;
    lpBuffer->ullAvailPageFile = available;
    lpBuffer->ullTotalVirtual = 0x7FFFFFFE0000ull;
    lpBuffer->ullAvailVirtual = 0x7FFFFFFE0000ull;
    lpBuffer->ullAvailExtendedVirtual = 0;
    return TRUE;
}
