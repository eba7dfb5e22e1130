// Mappings of a RAM store's pages: the chunks that map every page, and the one movable window that
// whole-store transfers use.
#pragma once

#include "RamPageSet.h"
#include "VolumeStore.h"

constexpr ULONG CHUNK_OWNS_MDL = 0x1;          // the MDL is a partial MDL that belongs to the chunk
constexpr ULONG CHUNK_IN_SYSTEM_PROCESS = 0x2; // the address is in the System process's user space

constexpr ULONG SPLIT_STEP = 0x100000; // pieces of a split mapping shrink by 1 MiB per retry

// One mapped piece of the page set (non-paged pool, tag "VVip"); the store's Chunks are in page-set order.
struct StoreChunk {
    PMDL Mdl;
    PVOID Address;
    ULONG Length;
    ULONG Flags;
    StoreChunk* Next;
};

// The mapping record of a window (from the library's 40-byte lookaside pool).
struct MdlMapping {
    ULONG Flags;
    ULONG LockedPages;      // the release unlocks the pages when set
    RamPageSet* Descriptor; // flags 1, a one-slot MDL array, count 1, the length
    PVOID Address;
};
static_assert(sizeof(MdlMapping) <= 40);

// Reserves, maps and zeroes the pages of a RAM store (StoreLength + StoreDataOffset bytes), then loads the
// image file when the store has one. On failure nothing is left mapped or reserved.
NTSTATUS AllocateStoreRam(VolumeStore* Store, ULONG MountFlags, ULONG Node);
// Releases the window, unmaps and frees every chunk, then frees the pages.
VOID ReleaseStoreRam(VolumeStore* Store);

// Appends the chunks that map one MDL of the page set.
NTSTATUS MapStoreMdl(VolumeStore* Store, PMDL Mdl);

// The address at which one chunk in system space maps all of data range [Offset, Offset + Length); NULL
// when the range crosses a chunk's end or its chunk lies in the System process's user space.
PVOID ChunkAddressOf(VolumeStore* Store, ULONGLONG Offset, ULONG Length);

// Makes WindowAddress point at data range [Offset, Offset + Length), reusing a window that covers it.
NTSTATUS MapStoreWindow(VolumeStore* Store, ULONGLONG Offset, ULONG Length);
VOID ReleaseStoreWindow(VolumeStore* Store);

NTSTATUS BuildWindowMdl(RamPageSet* PageSet, ULONGLONG Offset, ULONG Length, PMDL* Mdl);
NTSTATUS MapPageWindow(RamPageSet* PageSet, ULONGLONG Offset, ULONG Length, PVOID* Address, MdlMapping** Mapping);
VOID ReleaseMdlMapping(MdlMapping** Mapping);

// Runs with the System process's address space when a chunk needs it (unless the thread is in it already).
struct SystemProcessAttach {
    KAPC_STATE State;
    BOOLEAN Attached;
};
VOID AttachSystemProcess(SystemProcessAttach* Attach);
VOID DetachSystemProcess(SystemProcessAttach* Attach);

// Copies between Buffer and page-set range [Offset, Offset + Length) through the chunks; STATUS_NOT_FOUND
// when no chunk holds part of the range.
NTSTATUS CopyStorePages(VolumeStore* Store, ULONGLONG Offset, PVOID Buffer, ULONG Length, BOOLEAN ToStore);
