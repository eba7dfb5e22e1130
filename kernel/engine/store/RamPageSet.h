// The physical pages of a RAM store, in MDLs of at most 0xFFFFE000 bytes.
#pragma once

#include <wdm.h>

constexpr ULONGLONG RAM_MDL_BYTES = 0xFFFFE000;

// From the library's 48-byte lookaside pool. Page-set offset y lies in MDL y / 0xFFFFE000 at y mod 0xFFFFE000.
struct RamPageSet {
    ULONG Flags;
    PMDL* Mdls; // array of MDL pointers, non-paged pool, the library's general tag
    ULONG MdlCount;
    ULONGLONG TotalBytes;
    PVOID ReservedMapping; // stays 0
    ULONGLONG ReservedLength;
};
static_assert(sizeof(RamPageSet) <= 48);

// AllocateRamPages mode bits.
constexpr UCHAR RAM_PAGES_ALL_REQUIRED = 0x1;
constexpr UCHAR RAM_PAGES_NODE_ONLY = 0x2;

// Reserves Bytes of physical pages (NULL when Bytes is 0 or pages are short). The node routine is looked up
// by name at every call; without it pages come from MmAllocatePagesForMdl and the node is ignored.
RamPageSet* AllocateRamPages(ULONGLONG Bytes, UCHAR Mode, ULONG Node);

// Frees every MDL's pages and block, the array and the record, and clears the holder.
VOID FreeRamPages(RamPageSet** PageSet);

// The longest mapping this Windows version takes in one piece.
ULONG MaxMappingLength();
