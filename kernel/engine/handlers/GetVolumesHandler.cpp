// IOCTL_MEMV_GET_VOLUMES: the handles of every volume in the table.
#include "RequestHandlers.h"

#include "EngineState.h"
#include "HandlerTags.h"
#include "KeyedTable.h"
#include "LibraryState.h"

namespace {

// The table's values under GlobalMutex, in a new block (none when the table is empty).
NTSTATUS CollectVolumes(ULONGLONG** Volumes, ULONGLONG* Count) {
    *Volumes = nullptr;
    *Count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    AcquireGlobalMutex();
    if (!VolumeTable) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        LONG64 count = ReadAcquire64(&VolumeTable->List->Count);
        if (count > 0) {
            *Volumes = static_cast<ULONGLONG*>(
                PoolAllocateRoutine((ULONGLONG)count * sizeof(ULONGLONG), TAG_VOLUME_LIST, NonPagedPoolNx));
            status = *Volumes ? TableCollect(VolumeTable, FALSE, *Volumes, (ULONGLONG)count, Count)
                              : STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    ReleaseGlobalMutex();
    return status;
}

} // namespace

NTSTATUS HandleGetVolumes(ControlRequest* Request) {
    ULONGLONG* volumes = nullptr;
    ULONGLONG count = 0;
    NTSTATUS status = CollectVolumes(&volumes, &count);
    BOOLEAN write = FALSE;
    if (NT_SUCCESS(status)) status = ApplySizeProbe(Request, (ULONG)(count * sizeof(ULONGLONG)), &write);
    if (NT_SUCCESS(status) && write) {
        auto* reply = static_cast<PUCHAR>(Request->SystemBuffer);
        for (ULONGLONG i = 0; i < count; i++) {
            ULONGLONG handle = volumes[i] ^ HandleCookie;
            RtlCopyMemory(reply + i * sizeof(handle), &handle, sizeof(handle));
        }
    }
    if (volumes) PoolFreeRoutine(reinterpret_cast<PVOID*>(&volumes));
    return status;
}
