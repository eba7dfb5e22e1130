// IOCTL_MEMV_GET_AUTO_VOLUMES: the count of stored disks, then their records.
#include "RequestHandlers.h"

#include "LibraryState.h"
#include "StoredDiskRecords.h"

NTSTATUS HandleGetAutoVolumes(ControlRequest* Request) {
    PVOID records = nullptr;
    ULONG length = 0, count = 0;
    NTSTATUS status = ReadAutoVolumeRecords(&records, &length, &count);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN write = FALSE;
    // The reply is a ULONG count followed by the records' bytes. Nothing is copied unless
    // ApplySizeProbe sets write.
    status = ApplySizeProbe(Request, sizeof(ULONG) + length, &write);
    if (NT_SUCCESS(status) && write) {
        auto* out = static_cast<UCHAR*>(Request->SystemBuffer);
        RtlCopyMemory(out, &count, sizeof(count));
        if (length) RtlCopyMemory(out + sizeof(count), records, length);
    }
    // The records are freed on every path past the read, including a failed probe.
    if (records) PoolFreeRoutine(&records);
    return status;
}
