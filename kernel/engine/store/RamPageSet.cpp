// Reserving and freeing the physical pages of a RAM store.
#include "RamPageSet.h"

#include "LibraryState.h"
#include "LookasidePool.h"
#include "PoolTags.h"

namespace {

typedef PMDL (*ALLOCATE_NODE_PAGES_ROUTINE)(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                            PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes,
                                            MEMORY_CACHING_TYPE CacheType, ULONG IdealNode, ULONG Flags);

VOID FreeMdlPages(PMDL* Mdl) {
    if (!*Mdl) return;
    MmFreePagesFromMdl(*Mdl);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Mdl));
}

} // namespace

// Splits Bytes into MDLs of RAM_MDL_BYTES each, with a shorter last one. For example, 4 GiB gives
// count 2: a first MDL of 0xFFFFE000 bytes and a second of 0x2000. It returns a zeroed RamPageSet
// whose MdlCount counts only the MDLs actually obtained.
RamPageSet* AllocateRamPages(ULONGLONG Bytes, UCHAR Mode, ULONG Node) {
    if (Bytes == 0) return nullptr;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"MmAllocateNodePagesForMdlEx");
    auto allocateNode = reinterpret_cast<ALLOCATE_NODE_PAGES_ROUTINE>(MmGetSystemRoutineAddress(&name));

    ULONGLONG count = (Bytes + RAM_MDL_BYTES - 1) / RAM_MDL_BYTES;
    // Keeps count * sizeof(PMDL), the size of the pointer array, within 32 bits.
    if (count > 0xFFFFFFFF / sizeof(PMDL)) return nullptr;
    auto* mdls = static_cast<PMDL*>(PoolAllocateRoutine(count * sizeof(PMDL), TAG_GENERAL, NonPagedPoolNx));
    if (!mdls) return nullptr;
    RtlZeroMemory(mdls, count * sizeof(PMDL));

    PHYSICAL_ADDRESS low, high, skip;
    low.QuadPart = 0;
    // A high bound of -1 lets pages come from anywhere in physical memory.
    high.QuadPart = -1;
    skip.QuadPart = 0;
    // Pages come back unzeroed; AllocateStoreRam zeroes them through its mappings.
    ULONG flags = MM_DONT_ZERO_ALLOCATION;
    if (Mode & RAM_PAGES_ALL_REQUIRED) flags |= MM_ALLOCATE_FULLY_REQUIRED;
    if (Mode & RAM_PAGES_NODE_ONLY) flags |= MM_ALLOCATE_FROM_LOCAL_NODE_ONLY;

    ULONG obtained = 0;
    ULONGLONG total = 0;
    for (ULONGLONG i = 0; i < count; i++) {
        ULONGLONG want = i + 1 < count ? RAM_MDL_BYTES : Bytes - i * RAM_MDL_BYTES;
        PMDL mdl = allocateNode ? allocateNode(low, high, skip, want, MmCached, Node, flags)
                                : MmAllocatePagesForMdl(low, high, skip, want);
        // The allocators may return an MDL covering fewer bytes than asked for. Whether that fails
        // the call depends on RAM_PAGES_ALL_REQUIRED.
        bool shortMdl = mdl && MmGetMdlByteCount(mdl) < want;
        if (!mdl || (shortMdl && (Mode & RAM_PAGES_ALL_REQUIRED))) {
            if (mdl) FreeMdlPages(&mdl);
            // Unwinds every MDL already taken, so a failed call holds no pages.
            for (ULONG j = 0; j < obtained; j++) FreeMdlPages(&mdls[j]);
            PoolFreeRoutine(reinterpret_cast<PVOID*>(&mdls));
            return nullptr;
        }
        mdls[obtained++] = mdl;
        total += MmGetMdlByteCount(mdl);
        if (shortMdl) break; // without "all required" the set holds what was obtained
    }

    auto* set = static_cast<RamPageSet*>(LookasideAllocate(ChainPool));
    if (!set) {
        for (ULONG j = 0; j < obtained; j++) FreeMdlPages(&mdls[j]);
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&mdls));
        return nullptr;
    }
    RtlZeroMemory(set, sizeof(*set));
    set->Flags = 0;
    set->Mdls = mdls;
    set->MdlCount = obtained;
    // TotalBytes sums the real MDL byte counts, so it can be below Bytes when a short MDL ended
    // the loop.
    set->TotalBytes = total;
    return set;
}

VOID FreeRamPages(RamPageSet** PageSet) {
    if (!PageSet || !*PageSet) return;
    RamPageSet* set = *PageSet;
    if (set->Mdls) {
        for (ULONG i = 0; i < set->MdlCount; i++) FreeMdlPages(&set->Mdls[i]);
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&set->Mdls));
    }
    // The record goes back to the lookaside pool through the holder's address.
    LookasideFree(ChainPool, reinterpret_cast<PVOID*>(PageSet));
}

ULONG MaxMappingLength() {
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    // Falls back on 0xFFFFF000 when the version cannot be read.
    if (!NT_SUCCESS(RtlGetVersion(&version))) return 0xFFFFF000;
    if (version.dwMajorVersion == 5 && (version.dwMinorVersion == 1 || version.dwMinorVersion == 2)) return 0x1FF8E00;
    if (version.dwMajorVersion == 6 && version.dwMinorVersion == 0) return 0x7FFFF000;
    return 0xFFFFF000;
}
