// Chunk transfers over a store and the engine's three chunk callbacks.
#include "ChunkTransfer.h"

#include "DirtyBitmap.h"
#include "ImageFileIo.h"
#include "LibraryState.h"
#include "PoolTags.h"
#include "RamPageSet.h"
#include "StoreGate.h"
#include "StoreIo.h"
#include "StoreMapping.h"

ULONG TransferChunkLength(VolumeStore* Store) {
    ULONG length = MaxMappingLength();
    if (length > TRANSFER_CHUNK_MAX) length = TRANSFER_CHUNK_MAX;
    length -= length % Store->StoreSectorSize;
    return length - Store->StoreDataOffset;
}

NTSTATUS TransferStoreChunks(VolumeStore* Store, ULONG Options, ULONGLONG Start, ULONGLONG Length,
                             ChunkCallback Callback, PVOID Context) {
    if (!Store || !Callback) return STATUS_INVALID_PARAMETER;
    if (Length == 0) Length = Start < Store->StoreLength ? Store->StoreLength - Start : 0;
    if (Start > Store->StoreLength || Length > Store->StoreLength - Start) return STATUS_INVALID_PARAMETER;
    ULONG chunk = TransferChunkLength(Store);
    PVOID bounce = nullptr;
    if (!IsRamStore(Store)) {
        bounce = PoolAllocateRoutine(chunk, TAG_GENERAL, PagedPool);
        if (!bounce) return STATUS_INSUFFICIENT_RESOURCES;
    }
    BeginWholeStoreOperation(Store);
    NTSTATUS status = STATUS_SUCCESS;
    ULONGLONG at = Start, end = Start + Length;
    while (at < end && NT_SUCCESS(status)) {
        ULONGLONG pieceEnd = (at / chunk + 1) * chunk;
        if (pieceEnd > end) pieceEnd = end;
        ULONG piece = (ULONG)(pieceEnd - at);
        ULONG flags = Options & ~CHUNK_WRITE_BACK;
        PVOID buffer;
        IO_STATUS_BLOCK iosb;
        if (bounce) {
            buffer = bounce;
            if (!(Options & TRANSFER_NO_PRE_READ)) {
                status = ReadStoreFile(Store, bounce, at, piece, &iosb);
                if (!NT_SUCCESS(status)) break;
            }
        } else if ((Options & TRANSFER_IN_CHUNKS) && (buffer = ChunkAddressOf(Store, at, piece)) != nullptr) {
            // The chunk's own mapping of the piece.
        } else {
            status = MapStoreWindow(Store, at, piece);
            if (!NT_SUCCESS(status)) break;
            // A window kept from before may start below this piece.
            buffer = static_cast<PUCHAR>(Store->WindowAddress) + (at - Store->WindowStart);
        }
        status = Callback(Context, Store, &flags, buffer, piece);
        if (NT_SUCCESS(status) && (flags & CHUNK_WRITE_BACK)) {
            // The window of a RAM store is a mapping of the store's own pages: the bytes are there already.
            ULONG options = STORE_WRITE_INTERNAL | (bounce ? 0 : STORE_WRITE_IN_PLACE);
            status = WriteStore(Store, options, buffer, at, piece, &iosb);
        }
        at = pieceEnd;
    }
    EndWholeStoreOperation(Store);
    PoolFreeRoutine(&bounce);
    return status;
}

NTSTATUS ZeroFillChunkCallback(PVOID, VolumeStore*, PULONG ChunkFlags, PVOID Buffer, ULONG Length) {
    RtlZeroMemory(Buffer, Length);
    *ChunkFlags |= CHUNK_WRITE_BACK;
    return STATUS_SUCCESS;
}

NTSTATUS LoadChunkFromImageCallback(PVOID Context, VolumeStore*, PULONG ChunkFlags, PVOID Buffer, ULONG Length) {
    HANDLE file = static_cast<HANDLE>(Context);
    if (!file || !Buffer) return STATUS_INVALID_PARAMETER;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, Buffer, Length, nullptr, nullptr);
    if (status == STATUS_END_OF_FILE) return STATUS_END_OF_FILE;
    if (!NT_SUCCESS(status)) return status;
    if (iosb.Information < Length) return STATUS_END_OF_FILE;
    AddSplitCounter(&DiskRead, (LONG64)Length);
    *ChunkFlags |= CHUNK_WRITE_BACK;
    return STATUS_SUCCESS;
}

namespace {
BOOLEAN AllZero(const UCHAR* bytes, ULONG length) {
    ULONG i = 0;
    for (; i + 8 <= length; i += 8) {
        ULONGLONG word;
        RtlCopyMemory(&word, bytes + i, 8);
        if (word) return FALSE;
    }
    for (; i < length; i++) {
        if (bytes[i]) return FALSE;
    }
    return TRUE;
}

// Holes are made in whole allocation units of the image's file system: a zero range inside one unit frees
// nothing. Units below a page are taken as a page, so that scattered zero sectors cost no requests.
constexpr ULONG kSmallestHoleUnit = 0x1000;

ULONG HoleUnitOf(HANDLE File) {
    ULONG unit = 0;
    if (!NT_SUCCESS(QueryAllocationUnit(File, &unit)) || unit < kSmallestHoleUnit || unit > TRANSFER_CHUNK_MAX) {
        return kSmallestHoleUnit;
    }
    return unit;
}

// The end of the allocation unit holding byte At of a piece written at file offset Base (units end on
// multiples of Unit in the file), or the piece's end.
ULONG UnitEnd(ULONG At, ULONG Length, LONGLONG Base, ULONG Unit) {
    ULONGLONG end = ((ULONGLONG)(Base + At) / Unit + 1) * Unit - (ULONGLONG)Base;
    return end < Length ? (ULONG)end : Length;
}

// The end of the run of units from At that are, like the first one, all zero (*Zero) or not.
ULONG RunEnd(const UCHAR* Bytes, ULONG At, ULONG Length, LONGLONG Base, ULONG Unit, BOOLEAN* Zero) {
    ULONG end = UnitEnd(At, Length, Base, Unit);
    BOOLEAN zero = AllZero(Bytes + At, end - At);
    while (end < Length) {
        ULONG next = UnitEnd(end, Length, Base, Unit);
        if (AllZero(Bytes + end, next - end) != zero) break;
        end = next;
    }
    *Zero = zero;
    return end;
}

NTSTATUS WriteImageRange(HANDLE File, PUCHAR Bytes, ULONG Length, LONGLONG Offset) {
    ULONG written = 0;
    NTSTATUS status = WriteFileAt(File, Bytes, Length, (ULONGLONG)Offset, &written);
    if (!NT_SUCCESS(status)) return status;
    if (written < Length) return STATUS_UNSUCCESSFUL;
    AddSplitCounter(&DiskWrite, (LONG64)Length);
    return STATUS_SUCCESS;
}
} // namespace

// The piece goes to the file's position in runs of allocation units: runs of zeros become zero data (holes
// of a sparse file) and the others are written. A target that refuses zero data (FAT, exFAT) gets the rest
// of the piece written as it is.
NTSTATUS WriteChunkToImageCallback(PVOID Context, VolumeStore*, PULONG, PVOID Buffer, ULONG Length) {
    HANDLE file = static_cast<HANDLE>(Context);
    if (!Buffer || Length == 0 || !file) return STATUS_INVALID_PARAMETER;
    PUCHAR bytes = static_cast<PUCHAR>(Buffer);
    LONGLONG position;
    NTSTATUS status = QueryFilePosition(file, &position);
    if (!NT_SUCCESS(status)) return status;
    ULONG unit = HoleUnitOf(file);
    for (ULONG at = 0; at < Length && NT_SUCCESS(status);) {
        BOOLEAN zero = FALSE;
        ULONG end = RunEnd(bytes, at, Length, position, unit, &zero);
        if (zero) {
            status = ZeroFileRange(file, position + at, end - at);
            if (!IsZeroDataRefusal(status)) {
                at = end;
                continue;
            }
            end = Length;
        }
        status = WriteImageRange(file, bytes + at, end - at, position + at);
        at = end;
    }
    if (!NT_SUCCESS(status)) return status;
    return SetFilePosition(file, position + Length);
}
