// Mappings of locked pages: real shared mappings of the memory file, so that two mappings of the same
// pages alias, in system space (above MmSystemRangeStart) or in a process's user space (below it).
#include "Kernel.h"
#include "MemoryManager.h"
#include "ProcessorSlot.h"

#include <sim/Verifier.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ntos {

bool AddressArena::Take(uint64_t bytes, uint64_t* address, uint64_t align) {
    for (auto it = Free.begin(); it != Free.end(); ++it) {
        uint64_t offset = it->first, length = it->second;
        uint64_t start = ((Base + offset + align - 1) & ~(align - 1)) - Base;
        if (start - offset > length || length - (start - offset) < bytes) continue;
        Free.erase(it);
        if (start > offset) Free[offset] = start - offset;
        uint64_t end = start + bytes, freeEnd = offset + length;
        if (freeEnd > end) Free[end] = freeEnd - end;
        *address = Base + start;
        return true;
    }
    return false;
}

void AddressArena::Give(uint64_t address, uint64_t bytes) {
    uint64_t offset = address - Base;
    auto next = Free.lower_bound(offset);
    if (next != Free.end() && next->first == offset + bytes) {
        bytes += next->second;
        next = Free.erase(next);
    }
    if (next != Free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += bytes;
            return;
        }
    }
    Free[offset] = bytes;
}

void DropParked(MemoryManager& mm, size_t index) {
    ParkedTables& parked = mm.Parked[index];
    munmap((void*)parked.Address, parked.Pages * PAGE_SIZE);
    mm.ParkedPages -= parked.Pages;
    mm.Parked.erase(mm.Parked.begin() + (std::ptrdiff_t)index);
}

void DropParkedFrames(MemoryManager& mm, uint64_t first, uint64_t count) {
    for (size_t i = mm.Parked.size(); i-- > 0;) {
        const ParkedTables& parked = mm.Parked[i];
        if (parked.First < first + count && first < parked.First + parked.Pages) DropParked(mm, i);
    }
}

} // namespace ntos

using namespace ntos;

namespace {

// Frames of an MDL as runs of consecutive frame numbers.
std::vector<std::pair<uint64_t, uint64_t>> FrameRuns(PMDL mdl, uint64_t pages) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    for (uint64_t i = 0; i < pages; i++) {
        if (!runs.empty() && runs.back().first + runs.back().second == frames[i]) {
            runs.back().second++;
        } else {
            runs.push_back({frames[i], 1});
        }
    }
    return runs;
}

bool AllVirtual(PMDL mdl, uint64_t pages) {
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    for (uint64_t i = 0; i < pages; i++) {
        if (!(frames[i] & VirtualFrameBit)) return false;
        if (i && frames[i] != frames[i - 1] + 1) return false;
    }
    return pages != 0;
}

// One step of a fault countdown: true when this call is the one that fails (the count reaches 0).
bool CountDown(std::atomic<uint64_t>& remaining) {
    uint64_t now = remaining.load();
    while (now && !remaining.compare_exchange_weak(now, now - 1)) {}
    return now == 1;
}

void Release(MemoryManager& mm, uint64_t base, uint64_t bytes, KPROCESSOR_MODE mode) {
    mmap((void*)base, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    (mode == KernelMode ? mm.System : mm.User).Give(base, bytes);
}

// Filling the page tables of a mapping costs the host a lookup per page, and tearing them down as much again;
// moving them costs one step per 2 MiB when both places have the same offset within a large page. So a
// mapping of one run of frames is made at such an address, and its tables are kept when it is unmapped (a
// few runs of at least 2 MiB, at most as many pages as the machine has), for the next mapping of the same run.
constexpr uint64_t kLargePage = 2ull << 20;
constexpr size_t kMostParked = 16;

uint64_t MachinePages(MemoryManager& mm) {
    uint64_t pages = 0;
    for (const NumaNode& node : mm.Nodes) pages += node.Pages;
    return pages;
}

// Moves the tables of the mapping at Base (one run of frames) to a place of their own; the range at Base is
// left mapped to nothing, for Release to reserve again. False when the host cannot move them.
bool Park(MemoryManager& mm, uint64_t base, uint64_t first, uint64_t pages) {
    uint64_t bytes = pages * PAGE_SIZE;
    // Below a large page filling the tables costs less than the calls that keep them.
    if (bytes < kLargePage || pages > MachinePages(mm)) return false;
    void* space = mmap(nullptr, bytes + kLargePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) return false;
    uint64_t from = (uint64_t)space, phase = base & (kLargePage - 1);
    uint64_t at = ((from - phase + kLargePage - 1) & ~(kLargePage - 1)) + phase;
    if (at > from) munmap(space, at - from);
    if (from + bytes + kLargePage > at + bytes) munmap((void*)(at + bytes), from + bytes + kLargePage - at - bytes);
    // The old range keeps an empty mapping until Release replaces it, so no other mapping of the host's
    // can land in it meanwhile.
    if (mremap((void*)base, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, (void*)at) == MAP_FAILED) {
        munmap((void*)at, bytes);
        return false;
    }
    mm.Parked.push_back({at, first, pages});
    mm.ParkedPages += pages;
    while (mm.Parked.size() > kMostParked || mm.ParkedPages > MachinePages(mm)) DropParked(mm, 0);
    return true;
}

// Moves kept tables of exactly this run of frames to Base (a reserved range); false when none are kept.
bool Unpark(MemoryManager& mm, uint64_t first, uint64_t pages, uint64_t base) {
    for (size_t i = mm.Parked.size(); i-- > 0;) {
        ParkedTables& parked = mm.Parked[i];
        if (parked.First != first || parked.Pages != pages) continue;
        uint64_t bytes = pages * PAGE_SIZE;
        bool moved =
            mremap((void*)parked.Address, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, (void*)base) != MAP_FAILED;
        if (moved) {
            mm.ParkedPages -= pages;
            mm.Parked.erase(mm.Parked.begin() + (std::ptrdiff_t)i);
        } else {
            DropParked(mm, i);
        }
        return moved;
    }
    return false;
}

// Makes the hole the range [Offset, Offset + Bytes) of the memory file starts with, up to its first page,
// pages of zeros, as it reads already, by writing zeros into it, when the range is at least a large page.
// A shared mapping made present at once fills many entries a fault from pages that are there, where a hole
// costs a fault of its own and a page made in it (a new machine's frames are mapped about a fifth faster
// so). Only the leading hole: finding the holes past a page would walk every page there (some 20 ms a GiB),
// which a range of frames used before would pay for nothing. Called under the manager's lock, so no other
// mapping is made meanwhile: a frame still a hole has no mapping and has not been written since it was
// zeroed, so no write can meet these. A write that fails leaves the rest to the mapping.
void FillLeadingHole(MemoryManager& mm, off_t offset, off_t bytes) {
    if (bytes < (off_t)kLargePage) return;
    off_t end = offset + bytes, data = lseek(mm.MemoryFile, offset, SEEK_DATA);
    if (data >= 0 && data < end) end = data;
    if (end <= offset) return;
    // Never written, the source reads as the host's zero page.
    constexpr size_t kZeros = 1u << 20;
    void* zeros = mmap(nullptr, kZeros, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zeros == MAP_FAILED) return;
    while (offset < end) {
        ssize_t wrote = pwrite(mm.MemoryFile, zeros, (size_t)std::min<off_t>(end - offset, (off_t)kZeros), offset);
        if (wrote <= 0) break;
        offset += wrote;
    }
    munmap(zeros, kZeros);
}

} // namespace

extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                              MEMORY_CACHING_TYPE, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                              ULONG Priority) {
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
        sim::Stop(0x76, (uint64_t)mdl, "MmMapLockedPagesSpecifyCache: the MDL's pages are not locked");
    }
    if (AccessMode == KernelMode && (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        sim::Stop(0x41, (uint64_t)mdl, "MmMapLockedPagesSpecifyCache: MDL already mapped to system space");
    }
    if (RequestedAddress) sim::Stop(0xDEAD, 0, "MmMapLockedPagesSpecifyCache: requested addresses are not supported");
    KIRQL irql = KeGetCurrentIrql();
    if ((AccessMode == KernelMode && irql > DISPATCH_LEVEL) || (AccessMode == UserMode && irql > APC_LEVEL)) {
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, irql, "MmMapLockedPagesSpecifyCache at too high an IRQL");
    }
    uint64_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    MemoryManager& mm = Mm();
    int mode = AccessMode == KernelMode ? 0 : 1;
    PVOID result = nullptr;
    mm.MappingAttempts[CurrentProcessorSlot(MemoryManager::kAttemptSlots)].Count[mode]++;
    bool fail = mm.FailMappingAfter[mode].load() && CountDown(mm.FailMappingAfter[mode]);
    uint64_t limit = mode ? mm.MaxUserMapping : mm.MaxKernelMapping;
    if (!fail && limit && pages * PAGE_SIZE > limit) fail = true;
    if (!fail && AllVirtual(mdl, pages)) {
        // An MDL over an ordinary buffer: the buffer's own address is the mapping, and nothing of the
        // manager's changes, so no lock is needed.
        result = (PVOID)(((MmGetMdlPfnArray(mdl)[0] & ~VirtualFrameBit) << PAGE_SHIFT) + mdl->ByteOffset);
    } else if (!fail && pages) {
        std::lock_guard<std::mutex> guard(mm.Lock);
        AddressArena& arena = mode ? mm.User : mm.System;
        uint64_t base, bytes = pages * PAGE_SIZE;
        bool taken = (bytes >= kLargePage && arena.Take(bytes, &base, kLargePage)) || arena.Take(bytes, &base);
        if (taken) {
            Mapping mapping;
            mapping.Base = base;
            mapping.Pages = pages;
            mapping.Mode = AccessMode;
            mapping.Process = mode ? PsGetCurrentProcess() : nullptr;
            mapping.Runs = FrameRuns(mdl, pages);
            uint64_t at = base;
            bool ok = true;
            for (auto [first, count] : mapping.Runs) {
                if (NodeOfFrame(mm, first) < 0 || NodeOfFrame(mm, first + count - 1) < 0) {
                    sim::Stop(0x1A, first, "MmMapLockedPagesSpecifyCache: frame outside physical memory");
                }
                if (mapping.Runs.size() == 1 && Unpark(mm, first, count, base)) break;
                // Mapped pages are present at once, as Windows fills the page table entries of locked pages
                // when it maps them: no access through a mapping ever faults.
                FillLeadingHole(mm, (off_t)((first - FirstFrame) * PAGE_SIZE), (off_t)(count * PAGE_SIZE));
                void* got =
                    mmap((void*)at, count * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE,
                         mm.MemoryFile, (off_t)((first - FirstFrame) * PAGE_SIZE));
                if (got == MAP_FAILED) {
                    ok = false;
                    break;
                }
                at += count * PAGE_SIZE;
            }
            if (ok) {
                mm.Mappings[base] = std::move(mapping);
                result = (PVOID)(base + mdl->ByteOffset);
            } else {
                Release(mm, base, pages * PAGE_SIZE, AccessMode);
            }
        }
    }
    if (!result) {
        if (BugCheckOnFailure) sim::Stop(0x76, (uint64_t)mdl, "MmMapLockedPagesSpecifyCache failed");
        return nullptr;
    }
    if (AccessMode == KernelMode) {
        mdl->MappedSystemVa = result;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    }
    (void)Priority;
    return result;
}

extern "C" VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    MemoryManager& mm = Mm();
    uint64_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    if (AllVirtual(mdl, pages)) {
        if (mdl->MappedSystemVa == BaseAddress)
            mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
        return;
    }
    uint64_t base = (uint64_t)PAGE_ALIGN(BaseAddress);
    KPROCESSOR_MODE mode;
    {
        std::lock_guard<std::mutex> guard(mm.Lock);
        auto it = mm.Mappings.find(base);
        if (it == mm.Mappings.end()) sim::Stop(0x4E, base, "MmUnmapLockedPages: no such mapping");
        Mapping& mapping = it->second;
        if (mapping.Pages != pages) sim::Stop(0x4E, base, "MmUnmapLockedPages: the MDL does not describe the mapping");
        if (mapping.Mode == UserMode && mapping.Process != PsGetCurrentProcess()) {
            sim::Stop(0x5, base, "MmUnmapLockedPages: user mapping unmapped outside its process");
        }
        mode = mapping.Mode;
        if (mapping.Runs.size() == 1) Park(mm, base, mapping.Runs[0].first, mapping.Runs[0].second);
        Release(mm, base, pages * PAGE_SIZE, mode);
        mm.Mappings.erase(it);
    }
    if (mode == KernelMode && mdl->MappedSystemVa == BaseAddress) {
        mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
        mdl->MappedSystemVa = nullptr;
    }
}

extern "C" PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    if (Length == 0 || Length > 0xFFFFF000) return nullptr;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    auto mdl = (PMDL)ExAllocatePoolWithTag(NonPagedPoolNx, size, 0x206C644D);
    if (!mdl) return nullptr;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    if (Irp) {
        if (!SecondaryBuffer || !Irp->MdlAddress) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

extern "C" VOID IoFreeMdl(PMDL Mdl) {
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) {
        MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
    } else if ((Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && !(Mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
        sim::Stop(0x76, (uint64_t)Mdl, "IoFreeMdl: the MDL is still mapped to system space");
    }
    ExFreePoolWithTag(Mdl, 0);
}

extern "C" VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto sourceStart = (ULONG_PTR)MmGetMdlVirtualAddress(SourceMdl);
    auto start = (ULONG_PTR)VirtualAddress;
    if (start < sourceStart) sim::Stop(0x40, start, "IoBuildPartialMdl: address before the source MDL");
    ULONG_PTR offset = start - sourceStart;
    if (Length == 0) Length = (ULONG)(SourceMdl->ByteCount - offset);
    if (offset + Length > SourceMdl->ByteCount)
        sim::Stop(0x40, start, "IoBuildPartialMdl: range beyond the source MDL");
    uint64_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->MdlFlags =
        (SHORT)((TargetMdl->MdlFlags & (MDL_ALLOCATED_FIXED_SIZE | MDL_ALLOCATED_MUST_SUCCEED)) | MDL_PARTIAL |
                (SourceMdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_IO_SPACE)));
    uint64_t firstPage = ((ULONG_PTR)PAGE_ALIGN(start) - (ULONG_PTR)PAGE_ALIGN(sourceStart)) >> PAGE_SHIFT;
    std::memcpy(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + firstPage, pages * sizeof(PFN_NUMBER));
    if (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) {
        TargetMdl->MappedSystemVa = (PVOID)((ULONG_PTR)SourceMdl->MappedSystemVa + offset);
    } else {
        TargetMdl->MappedSystemVa = nullptr;
    }
}

namespace {
void DescribeBuffer(PMDL mdl) {
    uint64_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    uint64_t page = (uint64_t)mdl->StartVa >> PAGE_SHIFT;
    for (uint64_t i = 0; i < pages; i++) MmGetMdlPfnArray(mdl)[i] = (page + i) | VirtualFrameBit;
}
} // namespace

extern "C" VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    DescribeBuffer(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

extern "C" VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION Operation) {
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)
        sim::Stop(0x76, 0, "MmProbeAndLockPages: pages already locked");
    DescribeBuffer(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
    MemoryDescriptorList->Process = PsGetCurrentProcess();
}

extern "C" VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) sim::Stop(0x76, 0, "MmUnlockPages: pages not locked");
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MmUnmapLockedPages(MemoryDescriptorList->MappedSystemVa, MemoryDescriptorList);
    }
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}
