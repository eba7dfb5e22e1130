// The machine's available physical pages, from the memory manager's performance counts.
#include "FreeMemory.h"

NTSTATUS CheckFreeMemoryHolds(ULONGLONG Bytes) {
    PAGED_CODE();
    SYSTEM_PERFORMANCE_INFORMATION info;
    NTSTATUS status = ZwQuerySystemInformation(SystemPerformanceInformation, &info, sizeof(info), nullptr);
    if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
    ULONGLONG pages = Bytes / PAGE_SIZE + (Bytes % PAGE_SIZE != 0);
    return pages > info.AvailablePages ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}
