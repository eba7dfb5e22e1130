// The dirty-block flush.
#include "DirtyFlush.h"

#include "DirtyBitmap.h"
#include "ImageFileIo.h"
#include "LibraryState.h"
#include "PoolTags.h"
#include "StoreGate.h"
#include "StoreIo.h"

namespace {

// The sectors of the longest run of marked sectors, under the bitmap's lock.
ULONGLONG LongestRun(DirtyBitmap* Bitmap) {
    ULONGLONG longest = 0, start, length;
    ExAcquireFastMutex(&Bitmap->Lock);
    for (ULONGLONG from = 0; NT_SUCCESS(FindDirtyRun(Bitmap, from, &start, &length)); from = start + length) {
        if (length > longest) longest = length;
        if (longest >= FLUSH_PIECE_SECTORS) break;
    }
    ExReleaseFastMutex(&Bitmap->Lock);
    return longest;
}

// Writes sectors [first, first + count) at base + 512 x first, in pieces of at most PieceSectors sectors
// (the bounce buffer's length).
NTSTATUS WriteRun(VolumeStore* Store, HANDLE File, ULONGLONG Base, PVOID Buffer, ULONG PieceSectors, ULONGLONG First,
                  ULONGLONG Count) {
    while (Count) {
        ULONG sectors = Count < PieceSectors ? (ULONG)Count : PieceSectors;
        IO_STATUS_BLOCK iosb;
        NTSTATUS status = ReadStoreMemory(Store, Buffer, First * 512, sectors * 512, &iosb);
        if (!NT_SUCCESS(status)) return status;
        ULONG written;
        status = WriteFileAt(File, Buffer, (ULONG)iosb.Information, Base + First * 512, &written);
        if (!NT_SUCCESS(status)) return status;
        AddSplitCounter(&DiskWrite, (LONG64)written);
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
    // The bounce buffer holds the longest run marked now, up to 32 MiB: a save of a few scattered sectors
    // needs no 32 MiB buffer. A run that grows meanwhile (an internal write) is written in more pieces.
    ULONGLONG longest = LongestRun(Store->DirtyBitmap);
    ULONG pieceSectors = longest < FLUSH_PIECE_SECTORS ? (ULONG)(longest ? longest : 1) : FLUSH_PIECE_SECTORS;
    PVOID buffer = PoolAllocateRoutine((ULONGLONG)pieceSectors * 512, TAG_GENERAL, PagedPool);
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
        status = WriteRun(Store, File, (ULONGLONG)base, buffer, pieceSectors, start, length);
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
