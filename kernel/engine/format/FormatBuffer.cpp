/*
 * Allocates and frees the formatters' scratch blocks from the nonpaged pool, handing them out
 * zero-filled.
 */
#include "FormatBuffer.h"

#include "LibraryState.h"
#include "PoolTags.h"

NTSTATUS AllocateFormatBuffer(ULONG Size, PVOID* Buffer) {
    if (Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    *Buffer = PoolAllocateRoutine(Size, TAG_FORMAT, NonPagedPoolNx);
    if (*Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Formatters depend on this zeroing: record fields they never set must read as zero on disk.
    RtlZeroMemory(*Buffer, Size);
    return STATUS_SUCCESS;
}

// Because a NULL pointer is tolerated, callers can free every buffer on exit, including ones that
// were never allocated.
VOID FreeFormatBuffer(PVOID* Buffer) {
    if (Buffer != nullptr && *Buffer != nullptr) PoolFreeRoutine(Buffer);
}
