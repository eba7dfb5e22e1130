// Reads and writes of RAM and image-backed stores.
#include "StoreIo.h"

#include "DirtyBitmap.h"
#include "LibraryState.h"
#include "PoolTags.h"
#include "StoreGate.h"
#include "StoreMapping.h"

// Engine-wide byte totals, split by RAM and image-backed stores and by direction.
SplitCounter DiskRead;
SplitCounter DiskWrite;
SplitCounter MemoryRead;
SplitCounter MemoryWrite;

namespace {

// Fills the status block and returns the same status, so callers can return it directly.
NTSTATUS Complete(PIO_STATUS_BLOCK IoStatus, NTSTATUS Status, ULONG_PTR Count) {
    IoStatus->Status = Status;
    IoStatus->Information = Count;
    return Status;
}

bool UseIntermediateBuffer() {
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    // Uses the bounce buffer when the version cannot be read, and on 6.2 or newer.
    if (!NT_SUCCESS(RtlGetVersion(&version))) return true;
    return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

ULONGLONG FileOffset(VolumeStore* Store, ULONGLONG Offset) {
    // Raw images have no header, so store offsets are file offsets. Other images start their data
    // at StoreDataOffset.
    return Offset + (IsRawStore(Store) ? 0 : Store->StoreDataOffset);
}

// An aligned write, by the store's kind, without the gate or counting.
NTSTATUS WriteStoreAligned(VolumeStore* Store, ULONG Options, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                           PIO_STATUS_BLOCK IoStatus) {
    if (IsRamStore(Store)) return WriteStoreMemory(Store, Options, Buffer, Offset, Length, IoStatus);
    // Checks only against the store's end. The caller has already made sure Offset lies below
    // StoreLength.
    if (Length > Store->StoreLength - Offset) return Complete(IoStatus, STATUS_END_OF_FILE, 0);
    if (!Store->ImageHandle) return Complete(IoStatus, STATUS_INVALID_PARAMETER, 0);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)FileOffset(Store, Offset);
    NTSTATUS status =
        ZwWriteFile(Store->ImageHandle, nullptr, nullptr, nullptr, IoStatus, Buffer, Length, &at, nullptr);
    // When ZwWriteFile fails, the block may not have been filled. The failure status is stored so
    // that the returned IoStatus->Status reflects it.
    if (!NT_SUCCESS(status)) IoStatus->Status = status;
    return IoStatus->Status;
}

// The part of a sector-unaligned write that lies in one sector: read the sector, patch it, write it back.
NTSTATUS PatchSector(VolumeStore* Store, PUCHAR Sector, ULONGLONG SectorOffset, ULONG Within, PUCHAR Bytes,
                     ULONG Count) {
    IO_STATUS_BLOCK iosb;
    // Uses the ungated read because the caller is already inside the gate. A gated read would
    // count itself again and could be refused while busy.
    NTSTATUS status = ReadStoreData(Store, Sector, SectorOffset, STORE_SECTOR_SIZE, &iosb);
    if (!NT_SUCCESS(status)) return status;
    // A short read or write of the sector counts as reaching the end of the store.
    if (iosb.Information < STORE_SECTOR_SIZE) return STATUS_END_OF_FILE;
    RtlCopyMemory(Sector + Within, Bytes, Count);
    status = WriteStoreAligned(Store, 0, Sector, SectorOffset, STORE_SECTOR_SIZE, &iosb);
    if (NT_SUCCESS(status) && iosb.Information < STORE_SECTOR_SIZE) status = STATUS_END_OF_FILE;
    return status;
}

} // namespace

NTSTATUS ReadStoreMemory(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus) {
    if (Offset >= Store->StoreLength) return Complete(IoStatus, STATUS_END_OF_FILE, 0);
    if (Length > Store->StoreLength - Offset) Length = (ULONG)(Store->StoreLength - Offset);
    if (Length && !Buffer) return Complete(IoStatus, STATUS_INVALID_PARAMETER, 0);
    // Pages are addressed from the page set's start, so the header area before the data is
    // skipped.
    NTSTATUS status = CopyStorePages(Store, Store->StoreDataOffset + Offset, Buffer, Length, FALSE);
    return Complete(IoStatus, status, NT_SUCCESS(status) ? Length : 0);
}

NTSTATUS ReadStoreFile(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus) {
    // Image reads must be whole sectors at sector offsets.
    if ((Offset % Store->StoreSectorSize) || (Length % Store->StoreSectorSize) || (Length && !Buffer)) {
        return Complete(IoStatus, STATUS_INVALID_PARAMETER, 0);
    }
    // As a RAM store answers: nothing from the end on, and a read across the end gets the sectors up to it.
    if (Offset >= Store->StoreLength) return Complete(IoStatus, STATUS_END_OF_FILE, 0);
    if (Length > Store->StoreLength - Offset) Length = (ULONG)(Store->StoreLength - Offset);
    if (!Store->ImageHandle) return Complete(IoStatus, STATUS_INVALID_PARAMETER, 0);
    if (Length == 0) return Complete(IoStatus, STATUS_SUCCESS, 0);
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)FileOffset(Store, Offset);
    PVOID target = Buffer;
    PVOID bounce = nullptr;
    if (UseIntermediateBuffer()) {
        // The file is read into paged pool and then copied into the caller's buffer.
        bounce = PoolAllocateRoutine(Length, TAG_GENERAL, PagedPool);
        if (!bounce) return Complete(IoStatus, STATUS_INSUFFICIENT_RESOURCES, 0);
        target = bounce;
    }
    NTSTATUS status = ZwReadFile(Store->ImageHandle, nullptr, nullptr, nullptr, IoStatus, target, Length, &at, nullptr);
    if (!NT_SUCCESS(status)) IoStatus->Status = status;
    if (bounce) {
        // Copies only the bytes the file read returned.
        if (NT_SUCCESS(IoStatus->Status)) RtlCopyMemory(Buffer, bounce, IoStatus->Information);
        PoolFreeRoutine(&bounce);
    }
    return IoStatus->Status;
}

NTSTATUS ReadStoreData(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus) {
    return IsRamStore(Store) ? ReadStoreMemory(Store, Buffer, Offset, Length, IoStatus)
                             : ReadStoreFile(Store, Buffer, Offset, Length, IoStatus);
}

NTSTATUS ReadStore(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length, PIO_STATUS_BLOCK IoStatus) {
    if (!Store || !IoStatus) return STATUS_INVALID_PARAMETER;
    // One processor slot for all of the request's counts: it is looked up once.
    ULONG slot;
    NTSTATUS status = EnterStoreIo(Store, FALSE, &slot);
    // The read is counted before the admission check, so refused reads count too. Bytes are added
    // only on success.
    AddSplitCounterGroup(&Store->Counts, slot, &StoreCounts::ReadCount, 1);
    if (!NT_SUCCESS(status)) return Complete(IoStatus, status, 0);
    status = ReadStoreData(Store, Buffer, Offset, Length, IoStatus);
    // Leaves the gate before the statistics, so a waiting whole-store operation is not held up by
    // the counting.
    LeaveStoreIo(Store, slot);
    if (NT_SUCCESS(status)) {
        AddSplitCounterGroup(&Store->Counts, slot, &StoreCounts::ReadBytes, (LONG64)IoStatus->Information);
        AddSplitCounterSlot(IsRamStore(Store) ? &MemoryRead : &DiskRead, slot, (LONG64)IoStatus->Information);
    }
    return status;
}

NTSTATUS WriteStoreMemory(VolumeStore* Store, ULONG Options, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                          PIO_STATUS_BLOCK IoStatus) {
    if (Offset >= Store->StoreLength) return Complete(IoStatus, STATUS_END_OF_FILE, 0);
    if (Length > Store->StoreLength - Offset) Length = (ULONG)(Store->StoreLength - Offset);
    NTSTATUS status = STATUS_SUCCESS;
    // With STORE_WRITE_IN_PLACE the data is already in the pages, so only the clamping and dirty
    // marking take place.
    if (!(Options & STORE_WRITE_IN_PLACE))
        status = CopyStorePages(Store, Store->StoreDataOffset + Offset, Buffer, Length, TRUE);
    if (!NT_SUCCESS(status)) return Complete(IoStatus, status, 0);
    if (Store->DirtyBitmap && Length) {
        // Marks every 512-byte block the write touches, rounding the end up. For example, Offset
        // 1000 and Length 100 give first 1 and end (1100 + 511) / 512 = 3, so blocks 1 and 2 are
        // marked.
        ULONGLONG first = Offset / 512;
        ULONGLONG end = (Offset + Length + 511) / 512;
        MarkDirtyRange(Store->DirtyBitmap, first, end - first);
    }
    return Complete(IoStatus, STATUS_SUCCESS, Length);
}

NTSTATUS WriteStoreUnaligned(VolumeStore* Store, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                             PIO_STATUS_BLOCK IoStatus) {
    const ULONG sector = STORE_SECTOR_SIZE;
    // Relies on WriteStore having checked Offset < StoreLength, so the subtraction cannot wrap.
    if (Length > Store->StoreLength - Offset) Length = (ULONG)(Store->StoreLength - Offset);
    // One sector of scratch serves both the head and the tail patch.
    auto* scratch = static_cast<PUCHAR>(PoolAllocateRoutine(sector, TAG_GENERAL, PagedPool));
    if (!scratch) return Complete(IoStatus, STATUS_INSUFFICIENT_RESOURCES, 0);
    PUCHAR bytes = static_cast<PUCHAR>(Buffer);
    ULONG done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Head: the part before the first sector boundary (the whole write when it fits in one sector).
    ULONG within = (ULONG)(Offset % sector);
    if (within) {
        ULONG part = sector - within < Length ? sector - within : Length;
        status = PatchSector(Store, scratch, Offset - within, within, bytes, part);
        if (NT_SUCCESS(status)) done += part;
    }
    // Middle: whole sectors straight from the caller's buffer.
    ULONG whole = ((Length - done) / sector) * sector;
    if (NT_SUCCESS(status) && whole) {
        IO_STATUS_BLOCK iosb;
        status = WriteStoreAligned(Store, 0, bytes + done, Offset + done, whole, &iosb);
        if (NT_SUCCESS(status)) done += (ULONG)iosb.Information;
        // A short aligned write stops before the tail, and done reports only the bytes written.
        if (NT_SUCCESS(status) && iosb.Information < whole) status = STATUS_END_OF_FILE;
    }
    // Tail: a last part shorter than a sector.
    if (NT_SUCCESS(status) && done < Length) {
        status = PatchSector(Store, scratch, Offset + done, 0, bytes + done, Length - done);
        if (NT_SUCCESS(status)) done = Length;
    }
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&scratch));
    return Complete(IoStatus, status, done);
}

NTSTATUS WriteStore(VolumeStore* Store, ULONG Options, PVOID Buffer, ULONGLONG Offset, ULONG Length,
                    PIO_STATUS_BLOCK IoStatus) {
    if (!Store || !IoStatus) return STATUS_INVALID_PARAMETER;
    // Internal writes skip admission but still take a processor slot, so their counts land in one
    // slot like gated writes.
    bool gated = !(Options & STORE_WRITE_INTERNAL);
    ULONG slot; // the processor slot of all of the request's counts
    if (gated) {
        NTSTATUS status = EnterStoreIo(Store, TRUE, &slot);
        if (!NT_SUCCESS(status)) return Complete(IoStatus, status, 0);
    } else {
        slot = CurrentSplitCounterSlot();
    }
    NTSTATUS status;
    // The order of checks matters: an empty write succeeds before the buffer or offset is looked
    // at.
    if (Length == 0) {
        status = Complete(IoStatus, STATUS_SUCCESS, 0);
    } else if (!Buffer) {
        status = Complete(IoStatus, STATUS_INVALID_PARAMETER, 0);
    } else if (Offset >= Store->StoreLength) {
        status = Complete(IoStatus, STATUS_END_OF_FILE, 0);
    } else if ((Offset % STORE_SECTOR_SIZE) || (Length % STORE_SECTOR_SIZE)) {
        status = WriteStoreUnaligned(Store, Buffer, Offset, Length, IoStatus);
    } else {
        status = WriteStoreAligned(Store, Options, Buffer, Offset, Length, IoStatus);
    }
    // Leaves the gate before counting, as ReadStore does. Failed and empty writes are not counted.
    if (gated) LeaveStoreIo(Store, slot);
    if (NT_SUCCESS(status) && Length) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        AddSplitCounterGroup(&Store->Counts, slot, &StoreCounts::WriteCount, 1);
        AddSplitCounterGroup(&Store->Counts, slot, &StoreCounts::WriteBytes, (LONG64)IoStatus->Information);
        // The system time moves once a clock tick: most writes find it stored already and leave the line shared.
        if (ReadNoFence64(&Store->LastWriteTime) != now.QuadPart)
            InterlockedExchange64(&Store->LastWriteTime, now.QuadPart);
        AddSplitCounterSlot(IsRamStore(Store) ? &MemoryWrite : &DiskWrite, slot, (LONG64)IoStatus->Information);
    }
    return status;
}
