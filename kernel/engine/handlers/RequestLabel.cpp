// Labels copied out of requests.
#include "RequestLabel.h"

#include "HandlerTags.h"
#include "LibraryState.h"

NTSTATUS CopyRequestLabel(const UCHAR* Bytes, USHORT Length, PCHAR* Label) {
    if (!Label || (Length && !Bytes)) return STATUS_INVALID_PARAMETER;
    // One extra byte holds the terminator: Length 5 allocates 6 bytes and sets copy[5] to 0, and
    // Length 0 allocates a single byte, an empty string.
    auto* copy = static_cast<PCHAR>(PoolAllocateRoutine((SIZE_T)Length + 1, TAG_REQUEST_LABEL, NonPagedPoolNx));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    if (Length) RtlCopyMemory(copy, Bytes, Length);
    copy[Length] = 0;
    *Label = copy;
    return STATUS_SUCCESS;
}

VOID FreeRequestLabel(PCHAR* Label) {
    if (Label && *Label) PoolFreeRoutine(reinterpret_cast<PVOID*>(Label));
}
