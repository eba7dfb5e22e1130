// Formatting a store.
#include "FormatStore.h"

#include "ChunkTransfer.h"
#include "FormatDispatch.h"
#include "LibraryState.h"
#include "MasterBootRecord.h"
#include "PoolTags.h"
#include "StoreGate.h"
#include "StoreIo.h"

namespace {

SectorWriterContext StoreRange(VolumeStore* Store, ULONGLONG Offset, ULONGLONG Length) {
    SectorWriterContext context;
    context.Store = Store;
    context.BaseOffset = Offset;
    context.RangeLength = Length;
    context.WriterRoutine = WriteStoreSectorsCallback;
    return context;
}

// A read that does not start and end on sector boundaries: the sector that holds it is read whole.
NTSTATUS ReadInsideSector(VolumeStore* Store, PUCHAR Buffer, ULONG Length, ULONGLONG Position) {
    const ULONG sector = Store->StoreSectorSize;
    ULONG within = (ULONG)(Position % sector);
    if (Length > sector - within) return STATUS_INVALID_PARAMETER;
    auto* scratch = static_cast<PUCHAR>(PoolAllocateRoutine(sector, TAG_GENERAL, PagedPool));
    if (!scratch) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status = ReadStore(Store, scratch, Position - within, sector, &iosb);
    if (NT_SUCCESS(status) && iosb.Information < sector) status = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(status)) RtlCopyMemory(Buffer, scratch + within, Length);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&scratch));
    return status;
}

} // namespace

NTSTATUS WriteStoreSectorsCallback(SectorWriterContext* Context, PVOID Buffer, ULONG Length, ULONGLONG Offset,
                                   UCHAR ReadFlag) {
    if (!Context || !Context->Store) return STATUS_INVALID_PARAMETER;
    auto* store = static_cast<VolumeStore*>(Context->Store);
    ULONGLONG position = Context->BaseOffset + Offset;
    IO_STATUS_BLOCK iosb;
    if (ReadFlag == SECTOR_WRITER_WRITE) {
        NTSTATUS status = WriteStore(store, STORE_WRITE_INTERNAL, Buffer, position, Length, &iosb);
        // A write shortened at the end of the store did not write what the formatter asked for.
        if (NT_SUCCESS(status) && iosb.Information < Length) status = STATUS_END_OF_FILE;
        return status;
    }
    const ULONG sector = store->StoreSectorSize;
    if ((position % sector) || (Length % sector)) {
        return ReadInsideSector(store, static_cast<PUCHAR>(Buffer), Length, position);
    }
    NTSTATUS status = ReadStore(store, Buffer, position, Length, &iosb);
    if (NT_SUCCESS(status) && iosb.Information < Length) status = STATUS_DEVICE_DATA_ERROR;
    return status;
}

NTSTATUS CheckStoreFormat(VolumeStore* Store, ULONG FileSystem, PCSTR Label, ULONGLONG Offset, ULONGLONG Length) {
    if (!Store || !IsFileSystemWordValid(FileSystem)) return STATUS_INVALID_PARAMETER;
    if (Offset > Store->StoreLength || Length > Store->StoreLength - Offset) return STATUS_INVALID_PARAMETER;
    if (Length == 0) Length = Store->StoreLength - Offset;
    return CheckStoreRangeFormat(Store->StoreSectorSize, FileSystem, Length, Label);
}

NTSTATUS FormatStore(VolumeStore* Store, ULONG ZeroFill, ULONG FileSystem, PCSTR Label, ULONGLONG Offset,
                     ULONGLONG Length) {
    // Everything the formatter could refuse is refused here, before the zero-fill touches the range.
    NTSTATUS status = CheckStoreFormat(Store, FileSystem, Label, Offset, Length);
    if (!NT_SUCCESS(status)) return status;
    if (Length == 0) Length = Store->StoreLength - Offset;

    SetStoreFlags(Store, STORE_FLAG_FORMATTING);
    // The old contents are not read first: every chunk is zeroed and written back, so an image-backed
    // store, or a later save of a RAM store, sees the zeros.
    if ((ZeroFill & 0x1) && Length) {
        status = TransferStoreChunks(Store, TRANSFER_NO_PRE_READ, Offset, Length, ZeroFillChunkCallback, nullptr);
    }
    if (NT_SUCCESS(status)) {
        SectorWriterContext context = StoreRange(Store, Offset, Length);
        status = FormatStoreRange(&context, Store->StoreSectorSize, FileSystem, Label);
    }
    ClearStoreFlags(Store, STORE_FLAG_FORMATTING);
    return status;
}

NTSTATUS WriteMasterBootRecord(VolumeStore* Store) {
    if (!Store) return WriteMasterBootRecord(nullptr, 0, 0); // draws its signature all the same, then refuses
    SectorWriterContext context = StoreRange(Store, 0, Store->StoreLength);
    return WriteMasterBootRecord(&context, Store->StoreLength, Store->StoreSectorSize);
}
