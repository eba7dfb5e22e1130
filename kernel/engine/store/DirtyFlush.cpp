// The dirty-block flush.
#include "DirtyFlush.h"

#include "DirtyBitmap.h"
#include "ImageFileIo.h"
#include "LibraryState.h"
#include "PoolTags.h"
#include "StoreGate.h"
#include "StoreIo.h"

namespace {

// Writes sectors [first, first + count) at base + 512 x first, in pieces of at most 0x10000 sectors.
NTSTATUS WriteRun(VolumeStore* Store, HANDLE File, ULONGLONG Base, PVOID Buffer, ULONGLONG First, ULONGLONG Count) {
    while (Count) {
        ULONG sectors = Count < FLUSH_PIECE_SECTORS ? (ULONG)Count : FLUSH_PIECE_SECTORS;
        IO_STATUS_BLOCK iosb;
        NTSTATUS status = ReadStoreMemory(Store, Buffer, First * 512, sectors * 512, &iosb);
        if (!NT_SUCCESS(status)) return status;
        ULONG written;
        status = WriteFileAt(File, Buffer, (ULONG)iosb.Information, Base + First * 512, &written);
        if (!NT_SUCCESS(status)) return status;
        InterlockedAdd64(&DiskWrite, (LONG64)written);
        First += sectors;
        Count -= sectors;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FlushDirtyBlocks(VolumeStore* Store, HANDLE File) {
    if (!Store || !File) return STATUS_INVALID_PARAMETER;
    if (!IsRamStore(Store) || !Store->DirtyBitmap) return STATUS_INVALID_DEVICE_STATE;
    LONGLONG base;
    NTSTATUS status = QueryFilePosition(File, &base);
    if (!NT_SUCCESS(status)) return status;
    PVOID buffer = PoolAllocateRoutine(FLUSH_BUFFER_BYTES, TAG_GENERAL, PagedPool);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    BeginWholeStoreOperation(Store);
    DirtyBitmap* bitmap = Store->DirtyBitmap;
    ULONGLONG from = 0;
    for (;;) {
        ULONGLONG start, length;
        ExAcquireFastMutex(&bitmap->Lock);
        NTSTATUS found = FindDirtyRun(bitmap, from, &start, &length);
        if (NT_SUCCESS(found)) ClearDirtyRangeLocked(bitmap, start, length);
        ExReleaseFastMutex(&bitmap->Lock);
        if (!NT_SUCCESS(found)) break;
        status = WriteRun(Store, File, (ULONGLONG)base, buffer, start, length);
        if (!NT_SUCCESS(status)) {
            MarkDirtyRange(bitmap, start, length); // the next flush writes this run again
            break;
        }
        from = start + length;
        if (from >= bitmap->BitCount) break;
    }
    EndWholeStoreOperation(Store);
    PoolFreeRoutine(&buffer);
    return status;
}
