// IOCTL_MEMV_GET_VOLUMES: the handles of every volume in the table.
#include "RequestHandlers.h"

#include "EngineState.h"
#include "HandlerTags.h"
#include "KeyedTable.h"
#include "LibraryState.h"
#include "VolumeObject.h"

namespace {

// The handles of the table's volumes, read while the table holds them.
struct HandleCollection {
    // A block sized from the table's count before the enumeration; Count never passes Capacity.
    ULONGLONG* Handles;
    ULONGLONG Capacity;
    ULONGLONG Count;
};

// An entry whose value is null is skipped. Returning FALSE once the block is full ends the
// enumeration, so writes stay inside the Capacity handles allocated.
BOOLEAN CollectHandleCallback(PVOID Context, KeyedTable*, TableElement*, KeyedTableEntry* Entry, ULONG, PVOID) {
    auto* collection = static_cast<HandleCollection*>(Context);
    auto* volume = reinterpret_cast<VolumeObject*>(ReadNoFence64(&Entry->Value));
    if (!volume) return TRUE;
    if (collection->Count == collection->Capacity) return FALSE;
    collection->Handles[collection->Count++] = volume->Handle;
    return TRUE;
}

// The volumes' handles under GlobalMutex, in a new block (none when the table is empty).
NTSTATUS CollectHandles(ULONGLONG** Handles, ULONGLONG* Count) {
    *Handles = nullptr;
    *Count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // The count and the enumeration are read under the same acquisition of GlobalMutex.
    AcquireGlobalMutex();
    // A table that does not exist is STATUS_INVALID_PARAMETER, not an empty list.
    if (!VolumeTable) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        LONG64 count = ReadAcquire64(&VolumeTable->List->Count);
        // A count of zero or less leaves Handles null and Count 0, which the handler replies to as
        // an empty list.
        if (count > 0) {
            *Handles = static_cast<ULONGLONG*>(
                PoolAllocateRoutine((ULONGLONG)count * sizeof(ULONGLONG), TAG_VOLUME_LIST, NonPagedPoolNx));
            HandleCollection collection{*Handles, (ULONGLONG)count, 0};
            status = *Handles ? TableEnumerate(VolumeTable, CollectHandleCallback, &collection)
                              : STATUS_INSUFFICIENT_RESOURCES;
            *Count = collection.Count;
        }
    }
    ReleaseGlobalMutex();
    return status;
}

} // namespace

NTSTATUS HandleGetVolumes(ControlRequest* Request) {
    ULONGLONG* handles = nullptr;
    ULONGLONG count = 0;
    NTSTATUS status = CollectHandles(&handles, &count);
    BOOLEAN write = FALSE;
    // The reply is the handles alone, 8 bytes each, with no leading count: 3 volumes need 24
    // bytes.
    if (NT_SUCCESS(status)) status = ApplySizeProbe(Request, (ULONG)(count * sizeof(ULONGLONG)), &write);
    if (NT_SUCCESS(status) && write && count) {
        RtlCopyMemory(Request->SystemBuffer, handles, (SIZE_T)(count * sizeof(ULONGLONG)));
    }
    // The block is freed on every path, whether or not it was written out.
    if (handles) PoolFreeRoutine(reinterpret_cast<PVOID*>(&handles));
    return status;
}
