// Chunks and the window of a RAM store.
#include "StoreMapping.h"

#include "ChunkTransfer.h"
#include "EngineProtocol.h"
#include "FreeMemory.h"
#include "LibraryState.h"
#include "LookasidePool.h"
#include "PoolTags.h"

namespace {

// Mappings ask for high priority and no-execute pages.
constexpr ULONG MappingPriority = HighPagePriority | MdlMappingNoExecute;

BOOLEAN InSystemProcess() { return PsGetCurrentProcess() == PsInitialSystemProcess; }

// A kernel-mode mapping below MmSystemRangeStart is flagged like a System-process user mapping, so
// accesses to it attach first.
BOOLEAN BelowSystemRange(PVOID Address) { return (ULONG_PTR)Address < (ULONG_PTR)MmSystemRangeStart; }

// Maps an MDL into system space, else into the System process's user space.
PVOID MapPiece(PMDL Mdl, PULONG ChunkFlags) {
    // Tries system space first, where the mapping is valid in any process.
    PVOID address = MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, MappingPriority);
    if (address) {
        *ChunkFlags = BelowSystemRange(address) ? CHUNK_IN_SYSTEM_PROCESS : 0;
        return address;
    }
    // The fallback maps into the System process's user space. That address is usable only while
    // attached to that process.
    SystemProcessAttach attach;
    AttachSystemProcess(&attach);
    address = MmMapLockedPagesSpecifyCache(Mdl, UserMode, MmCached, nullptr, FALSE, MappingPriority);
    DetachSystemProcess(&attach);
    *ChunkFlags = CHUNK_IN_SYSTEM_PROCESS;
    return address;
}

VOID UnmapPiece(PVOID Address, PMDL Mdl, ULONG ChunkFlags) {
    SystemProcessAttach attach = {};
    // A user-space mapping must be undone in the process that owns it.
    if (ChunkFlags & CHUNK_IN_SYSTEM_PROCESS) AttachSystemProcess(&attach);
    MmUnmapLockedPages(Address, Mdl);
    if (ChunkFlags & CHUNK_IN_SYSTEM_PROCESS) DetachSystemProcess(&attach);
}

// Appends at the tail, so chunk order follows page-set offsets. CopyStorePages and ChunkAddressOf
// find offsets by summing lengths in list order.
NTSTATUS AppendChunk(VolumeStore* Store, PMDL Mdl, PVOID Address, ULONG Length, ULONG Flags) {
    auto* chunk = static_cast<StoreChunk*>(PoolAllocateRoutine(sizeof(StoreChunk), TAG_STORE_CHUNK, NonPagedPoolNx));
    if (!chunk) return STATUS_INSUFFICIENT_RESOURCES;
    chunk->Mdl = Mdl;
    chunk->Address = Address;
    chunk->Length = Length;
    chunk->Flags = Flags;
    chunk->Next = nullptr;
    StoreChunk** tail = &Store->Chunks;
    while (*tail) tail = &(*tail)->Next;
    *tail = chunk;
    Store->ChunkCount++;
    return STATUS_SUCCESS;
}

} // namespace

VOID AttachSystemProcess(SystemProcessAttach* Attach) {
    // Records whether an attach happened, so DetachSystemProcess undoes only that. Calls from the
    // System process itself do nothing.
    Attach->Attached = !InSystemProcess();
    if (Attach->Attached) KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(PsInitialSystemProcess), &Attach->State);
}

VOID DetachSystemProcess(SystemProcessAttach* Attach) {
    if (Attach->Attached) KeUnstackDetachProcess(&Attach->State);
    Attach->Attached = FALSE;
}

NTSTATUS MapStoreMdl(VolumeStore* Store, PMDL Mdl) {
    if (!Store || !Mdl) return STATUS_INVALID_PARAMETER;
    ULONG flags = 0;
    PVOID address = MapPiece(Mdl, &flags);
    if (address) {
        NTSTATUS status = AppendChunk(Store, Mdl, address, MmGetMdlByteCount(Mdl), flags);
        // A chunk record that cannot be allocated leaves nothing mapped.
        if (!NT_SUCCESS(status)) UnmapPiece(address, Mdl, flags);
        return status;
    }
    ULONG bytes = MmGetMdlByteCount(Mdl);
    // An MDL too small to shrink by one step is not split.
    if (bytes < SPLIT_STEP) return STATUS_INSUFFICIENT_RESOURCES;

    // Split into partial MDLs, each retried 1 MiB smaller while the system is short of resources.
    PCHAR base = static_cast<PCHAR>(MmGetMdlVirtualAddress(Mdl));
    ULONG offset = 0;
    while (offset < bytes) {
        ULONG left = bytes - offset;
        // Each piece starts at the version's mapping limit. On 6.0 an MDL of 0xFFFFE000 bytes maps
        // as two pieces of 0x7FFFF000.
        ULONG piece = left < MaxMappingLength() ? left : MaxMappingLength();
        for (;;) {
            NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
            PMDL partial = IoAllocateMdl(base + offset, piece, FALSE, FALSE, nullptr);
            if (partial) {
                IoBuildPartialMdl(Mdl, partial, base + offset, piece);
                address = MapPiece(partial, &flags);
                if (address) {
                    // The chunk owns the partial MDL, so ReleaseStoreRam frees it. The source MDL
                    // stays with the page set.
                    status = AppendChunk(Store, partial, address, piece, flags | CHUNK_OWNS_MDL);
                    if (NT_SUCCESS(status)) break;
                    UnmapPiece(address, partial, flags);
                    IoFreeMdl(partial);
                    // Chunks appended so far stay in the list; AllocateStoreRam releases them when
                    // this fails.
                    return status;
                }
                IoFreeMdl(partial);
            }
            // Stop at the last step instead of letting the unsigned piece wrap below zero.
            if (piece <= SPLIT_STEP) return STATUS_INSUFFICIENT_RESOURCES;
            piece -= SPLIT_STEP;
        }
        // Advances by the piece that mapped, so pieces can differ in size.
        offset += piece;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildWindowMdl(RamPageSet* PageSet, ULONGLONG Offset, ULONG Length, PMDL* Mdl) {
    if (!PageSet || !Mdl) return STATUS_INVALID_PARAMETER;
    // Lengths up to RAM_MDL_BYTES are allowed, so a window spans at most two neighbouring MDLs of
    // the page set.
    if (Length >= 0xFFFFE001) return STATUS_INVALID_VIEW_SIZE;
    if (Length == 0 || Offset >= PageSet->TotalBytes || Length > PageSet->TotalBytes - Offset)
        return STATUS_INVALID_PARAMETER;
    ULONGLONG index = Offset / RAM_MDL_BYTES;
    if (index >= PageSet->MdlCount || !PageSet->Mdls || !PageSet->Mdls[index]) return STATUS_INVALID_PARAMETER;
    PMDL first = PageSet->Mdls[index];
    PMDL second = index + 1 < PageSet->MdlCount ? PageSet->Mdls[index + 1] : nullptr;
    ULONGLONG inFirst = Offset - index * RAM_MDL_BYTES;
    ULONGLONG firstBytes = MmGetMdlByteCount(first);
    if (inFirst >= firstBytes) return STATUS_INVALID_PARAMETER;
    ULONGLONG fromFirst = firstBytes - inFirst;
    // The window must fit in the rest of the first MDL plus the second one.
    if (Length > fromFirst && (!second || Length - fromFirst > MmGetMdlByteCount(second)))
        return STATUS_INVALID_PARAMETER;

    // Offset serves only as the MDL's virtual address for the in-page offset and page count.
    // RAM_MDL_BYTES is page-aligned, so that in-page offset equals inFirst's. The pages come from
    // the PFN arrays, not from probing.
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(Offset), Length, FALSE, FALSE, nullptr);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    // The pages are already locked, since they come from the page set's allocation.
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    // For example, Offset 0x1800 with Length 0x1000 touches two pages.
    ULONGLONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(reinterpret_cast<PVOID>(Offset), Length);
    ULONGLONG firstPage = inFirst >> PAGE_SHIFT;
    ULONGLONG firstPages = BYTES_TO_PAGES(firstBytes) - firstPage;
    ULONGLONG take = pages < firstPages ? pages : firstPages;
    PPFN_NUMBER target = MmGetMdlPfnArray(mdl);
    RtlCopyMemory(target, MmGetMdlPfnArray(first) + firstPage, take * sizeof(PFN_NUMBER));
    // The pages that do not fit in the first MDL come from the start of the second.
    if (pages > take) RtlCopyMemory(target + take, MmGetMdlPfnArray(second), (pages - take) * sizeof(PFN_NUMBER));
    *Mdl = mdl;
    return STATUS_SUCCESS;
}

NTSTATUS MapPageWindow(RamPageSet* PageSet, ULONGLONG Offset, ULONG Length, PVOID* Address, MdlMapping** Mapping) {
    if (!Address || !Mapping) return STATUS_INVALID_PARAMETER;
    PMDL mdl = nullptr;
    NTSTATUS status = BuildWindowMdl(PageSet, Offset, Length, &mdl);
    if (!NT_SUCCESS(status)) return status;
    // Uses the MDL's existing system address when it already has one; otherwise maps it.
    PVOID address = (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
                        ? mdl->MappedSystemVa
                        : MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, MappingPriority);
    auto* mapping = static_cast<MdlMapping*>(LookasideAllocate(MappingPool));
    auto* descriptor = static_cast<RamPageSet*>(LookasideAllocate(ChainPool));
    auto* slot = static_cast<PMDL*>(PoolAllocateRoutine(sizeof(PMDL), TAG_GENERAL, NonPagedPoolNx));
    // On any failure, everything obtained so far is undone and nothing is returned.
    if (!address || !mapping || !descriptor || !slot) {
        if (address) MmUnmapLockedPages(address, mdl);
        IoFreeMdl(mdl);
        LookasideFree(MappingPool, reinterpret_cast<PVOID*>(&mapping));
        LookasideFree(ChainPool, reinterpret_cast<PVOID*>(&descriptor));
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&slot));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *slot = mdl;
    RtlZeroMemory(descriptor, sizeof(*descriptor));
    descriptor->Flags = 1;
    descriptor->Mdls = slot;
    descriptor->MdlCount = 1;
    descriptor->TotalBytes = Length;
    mapping->Flags = 0;
    // LockedPages stays 0 because the pages were not locked by this MDL, so release does not
    // unlock them.
    mapping->LockedPages = 0;
    mapping->Descriptor = descriptor;
    mapping->Address = address;
    *Address = address;
    *Mapping = mapping;
    return STATUS_SUCCESS;
}

// Undoes MapPageWindow: it unmaps, unlocks only when LockedPages is set, and frees the MDL, slot
// array, descriptor and mapping record. The physical pages themselves stay with the store's page
// set.
VOID ReleaseMdlMapping(MdlMapping** Mapping) {
    if (!Mapping || !*Mapping) return;
    MdlMapping* mapping = *Mapping;
    RamPageSet* descriptor = mapping->Descriptor;
    PMDL mdl = descriptor && descriptor->Mdls ? descriptor->Mdls[0] : nullptr;
    if (mdl) {
        if (mapping->Address) MmUnmapLockedPages(mapping->Address, mdl);
        if (mapping->LockedPages) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    if (descriptor) {
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&descriptor->Mdls));
        LookasideFree(ChainPool, reinterpret_cast<PVOID*>(&descriptor));
    }
    LookasideFree(MappingPool, reinterpret_cast<PVOID*>(Mapping));
}

VOID ReleaseStoreWindow(VolumeStore* Store) {
    ReleaseMdlMapping(&Store->WindowMapping);
    Store->WindowAddress = nullptr;
    Store->WindowStart = 0;
    Store->WindowLength = 0;
}

PVOID ChunkAddressOf(VolumeStore* Store, ULONGLONG Offset, ULONG Length) {
    // Offset is data-relative; the guard stops StoreDataOffset + Offset from wrapping.
    if (!Store || Offset > ~0ull - Store->StoreDataOffset) return nullptr;
    ULONGLONG at = Store->StoreDataOffset + Offset, chunkStart = 0;
    for (StoreChunk* chunk = Store->Chunks; chunk; chunk = chunk->Next) {
        if (at - chunkStart < chunk->Length) {
            // Returns no address for System-process chunks, which need an attach to reach. It also
            // returns none for a range that crosses the chunk's end.
            if ((chunk->Flags & CHUNK_IN_SYSTEM_PROCESS) || Length > chunk->Length - (at - chunkStart)) return nullptr;
            return static_cast<PUCHAR>(chunk->Address) + (at - chunkStart);
        }
        chunkStart += chunk->Length;
    }
    return nullptr;
}

NTSTATUS MapStoreWindow(VolumeStore* Store, ULONGLONG Offset, ULONG Length) {
    if (!Store || !Store->Pages) return STATUS_INVALID_PARAMETER;
    // Reuses the current window when it covers the range. The subtraction form avoids overflow: a
    // window at 0x1000 of length 0x4000 covers Offset 0x3000 with Length 0x2000, since 0x2000 <=
    // 0x2000.
    if (Store->WindowMapping && Offset >= Store->WindowStart && Length <= Store->WindowLength &&
        Offset - Store->WindowStart <= Store->WindowLength - Length) {
        return STATUS_SUCCESS;
    }
    // At most one window exists per store; the old one is released before mapping another.
    ReleaseStoreWindow(Store);
    PVOID address = nullptr;
    // The page-set offset includes the header area, while WindowStart is kept data-relative.
    NTSTATUS status =
        MapPageWindow(Store->Pages, Store->StoreDataOffset + Offset, Length, &address, &Store->WindowMapping);
    if (!NT_SUCCESS(status)) return status;
    Store->WindowAddress = address;
    Store->WindowStart = Offset;
    Store->WindowLength = Length;
    return STATUS_SUCCESS;
}

// Offset counts from the page set's start; callers add StoreDataOffset. The first loop skips the
// chunks that lie wholly before it.
NTSTATUS CopyStorePages(VolumeStore* Store, ULONGLONG Offset, PVOID Buffer, ULONG Length, BOOLEAN ToStore) {
    ULONGLONG chunkStart = 0;
    StoreChunk* chunk = Store->Chunks;
    while (chunk && Offset >= chunkStart + chunk->Length) {
        chunkStart += chunk->Length;
        chunk = chunk->Next;
    }
    PUCHAR buffer = static_cast<PUCHAR>(Buffer);
    while (Length) {
        // Running out of chunks before Length is used up fails with STATUS_NOT_FOUND. Bytes
        // already copied stay copied.
        if (!chunk) return STATUS_NOT_FOUND;
        ULONGLONG within = Offset - chunkStart;
        ULONGLONG room = chunk->Length - within;
        ULONG part = Length < room ? Length : (ULONG)room;
        PUCHAR pages = static_cast<PUCHAR>(chunk->Address) + within;
        SystemProcessAttach attach = {};
        // The attach is made per chunk, since each chunk may be mapped in a different space.
        if (chunk->Flags & CHUNK_IN_SYSTEM_PROCESS) AttachSystemProcess(&attach);
        // A buffer that is these very pages (the same address) needs no copy. Written data goes around the
        // caches: a cached copy would first read every line it replaces, and a volume's pages are read again
        // on the system cache's misses, not at once. The copy's stores are seen before the changed-blocks
        // mark and the request's end that follow it.
        if (pages != buffer) {
            if (ToStore)
                RtlCopyMemoryNonTemporal(pages, buffer, part);
            else
                RtlCopyMemory(buffer, pages, part);
        }
        if (chunk->Flags & CHUNK_IN_SYSTEM_PROCESS) DetachSystemProcess(&attach);
        buffer += part;
        Offset += part;
        Length -= part;
        // After the first chunk, Offset equals the next chunk's start, so within is 0 from then
        // on.
        chunkStart += chunk->Length;
        chunk = chunk->Next;
    }
    return STATUS_SUCCESS;
}

VOID ReleaseStoreRam(VolumeStore* Store) {
    // The window and chunk mappings are removed before FreeRamPages returns the pages they map.
    ReleaseStoreWindow(Store);
    while (StoreChunk* chunk = Store->Chunks) {
        Store->Chunks = chunk->Next;
        UnmapPiece(chunk->Address, chunk->Mdl, chunk->Flags);
        // Only partial MDLs built by MapStoreMdl are freed here, following their Next chain.
        // Page-set MDLs are freed with the pages.
        if (chunk->Flags & CHUNK_OWNS_MDL) {
            PMDL mdl = chunk->Mdl;
            while (mdl) {
                PMDL next = mdl->Next;
                IoFreeMdl(mdl);
                mdl = next;
            }
        }
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&chunk));
        Store->ChunkCount--;
    }
    FreeRamPages(&Store->Pages);
}

NTSTATUS AllocateStoreRam(VolumeStore* Store, ULONG MountFlags, ULONG Node) {
    if (!Store) return STATUS_INVALID_PARAMETER;
    // All pages are always required, so a short allocation fails instead of giving a smaller
    // store.
    UCHAR mode = RAM_PAGES_ALL_REQUIRED;
    if (MountFlags & MEMV_MOUNT_NUMA_NODE_ONLY) mode |= RAM_PAGES_NODE_ONLY;
    NTSTATUS fits = CheckFreeMemoryHolds(Store->StoreLength + Store->StoreDataOffset);
    if (!NT_SUCCESS(fits)) return fits;
    // The allocation covers the header area before the data as well as the data itself.
    Store->Pages = AllocateRamPages(Store->StoreLength + Store->StoreDataOffset, mode, Node);
    if (!Store->Pages) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = STATUS_SUCCESS;
    // Stops at the first MDL that cannot be mapped.
    for (ULONG i = 0; i < Store->Pages->MdlCount && NT_SUCCESS(status); i++) {
        status = MapStoreMdl(Store, Store->Pages->Mdls[i]);
    }
    if (NT_SUCCESS(status)) {
        // The allocator does not zero the pages; the engine does, once, through its mappings. A load from an
        // image overwrites every data byte (or fails, and the pages go back unseen), so then only the header
        // block before the data is zeroed.
        ULONGLONG left = Store->ImageHandle ? Store->StoreDataOffset : ~(ULONGLONG)0;
        for (StoreChunk* chunk = Store->Chunks; chunk && left; chunk = chunk->Next) {
            ULONG bytes = chunk->Length < left ? chunk->Length : (ULONG)left;
            SystemProcessAttach attach = {};
            if (chunk->Flags & CHUNK_IN_SYSTEM_PROCESS) AttachSystemProcess(&attach);
            RtlZeroMemory(chunk->Address, bytes);
            if (chunk->Flags & CHUNK_IN_SYSTEM_PROCESS) DetachSystemProcess(&attach);
            left -= bytes;
        }
    }
    if (NT_SUCCESS(status) && Store->ImageHandle) {
        IO_STATUS_BLOCK iosb;
        FILE_POSITION_INFORMATION position;
        // The file position is set where the image's data begins, 0 for a raw image, before the
        // chunk transfer starts.
        position.CurrentByteOffset.QuadPart = IsRawStore(Store) ? 0 : Store->StoreDataOffset;
        status = ZwSetInformationFile(Store->ImageHandle, &iosb, &position, sizeof(position), FilePositionInformation);
        if (NT_SUCCESS(status)) {
            status =
                TransferStoreChunks(Store, TRANSFER_IN_CHUNKS, 0, 0, LoadChunkFromImageCallback, Store->ImageHandle);
        }
    }
    // Any failure releases the chunks, the window and the page set, leaving the store without RAM.
    if (!NT_SUCCESS(status)) ReleaseStoreRam(Store);
    return status;
}
