// MDLs of physical pages: allocation on NUMA nodes, zeroing or poisoning, and freeing.
#include "Kernel.h"
#include "MemoryManager.h"

#include <sim/Verifier.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace ntos;

namespace {

// The tag for this file's MDL allocations; MmFreePagesFromMdl does not free the MDL itself.
constexpr ULONG MdlPoolTag = 0x206C644D; // "Mdl "
// Requests are clipped to this many bytes before pages are counted, so the most one call can take
// is 0xFFFFF000 / PAGE_SIZE pages, which is 1048575 with 4 KiB pages.
constexpr SIZE_T MaxMdlBytes = 0xFFFFF000;

// Takes up to `pages` frames from a node's free runs, lowest first, appending them to `frames`.
uint64_t TakeFrames(NumaNode& node, uint64_t pages, std::vector<uint64_t>& frames) {
    // Each pass takes from the lowest free run and re-inserts the unused tail under a new key. For
    // example, with runs {0x100: 8} and 3 pages wanted, it appends 0x100..0x102 and leaves {0x103:
    // 5}. It returns fewer than `pages` when the node runs dry, and FreeCount drops by what was
    // taken.
    uint64_t taken = 0;
    while (taken < pages && !node.Free.empty()) {
        auto run = node.Free.begin();
        uint64_t first = run->first, count = run->second;
        uint64_t use = std::min(count, pages - taken);
        for (uint64_t i = 0; i < use; i++) frames.push_back(first + i);
        node.Free.erase(run);
        if (use < count) node.Free[first + use] = count - use;
        taken += use;
    }
    node.FreeCount -= taken;
    return taken;
}

// Returns frames [First, First + Count) of a node to its free runs, joining the runs on either side.
void GiveFrames(NumaNode& node, uint64_t first, uint64_t count) {
    // Before merging, the machine is stopped if any frame of the range is already free. That
    // happens when the next run starts inside [first, first + count) or the previous run ends past
    // `first`. For example, with {0x100: 4} free, giving back 0x102 fails because 0x100 + 4 >
    // 0x102.
    auto next = node.Free.lower_bound(first);
    if (next != node.Free.end() && next->first < first + count) sim::Stop(0x4E, next->first, "page freed twice");
    auto prev = next == node.Free.begin() ? node.Free.end() : std::prev(next);
    if (prev != node.Free.end() && prev->first + prev->second > first) sim::Stop(0x4E, first, "page freed twice");
    node.FreeCount += count;
    // Merging works on both sides. With {0x100: 2, 0x105: 3} free, giving back 0x102 with count 3
    // first absorbs 0x105 (count becomes 6), then extends 0x100 to 8, leaving {0x100: 8}.
    if (next != node.Free.end() && next->first == first + count) {
        count += next->second;
        node.Free.erase(next);
    }
    if (prev != node.Free.end() && prev->first + prev->second == first) {
        prev->second += count;
    } else {
        node.Free[first] = count;
    }
}

// Frames as runs of consecutive frame numbers.
std::vector<std::pair<uint64_t, uint64_t>> RunsOf(const uint64_t* frames, uint64_t count) {
    // Only neighbours that follow in the given order join a run, and the input is not sorted. For
    // example, frames 5, 6, 7, 3, 4 give (5, 3) then (3, 2).
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t i = 0; i < count; i++) {
        if (!runs.empty() && runs.back().first + runs.back().second == frames[i]) {
            runs.back().second++;
        } else {
            runs.push_back({frames[i], 1});
        }
    }
    return runs;
}

// Zeroes frames by dropping their backing (they read as zero again), in runs of consecutive frames.
void ZeroFrames(MemoryManager& mm, const std::vector<uint64_t>& frames) {
    size_t i = 0;
    while (i < frames.size()) {
        size_t j = i + 1;
        while (j < frames.size() && frames[j] == frames[j - 1] + 1) j++;
        // The file offset is counted from FirstFrame, so frame 0x102 starts two pages into the
        // memory file. If the hole cannot be punched, the run is cleared through the frame view
        // instead.
        off_t offset = (off_t)((frames[i] - FirstFrame) * PAGE_SIZE);
        off_t length = (off_t)((j - i) * PAGE_SIZE);
        if (fallocate(mm.MemoryFile, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
            std::memset(FrameAddress(mm, frames[i]), 0, (size_t)length);
        }
        i = j;
    }
}

// Writes sim::PoisonPattern into every 32-bit word of each frame through the manager's own view.
// Writing gives the frames backing in the memory file.
void PoisonFrames(MemoryManager& mm, const std::vector<uint64_t>& frames) {
    for (uint64_t frame : frames) {
        auto* words = (uint32_t*)FrameAddress(mm, frame);
        for (size_t w = 0; w < PAGE_SIZE / 4; w++) words[w] = sim::PoisonPattern;
    }
}

PMDL AllocatePages(SIZE_T totalBytes, ULONG idealNode, ULONG flags, bool nodeGiven) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "page allocation above APC_LEVEL");
    MemoryManager& mm = Mm();
    uint64_t pages = BYTES_TO_PAGES(std::min<SIZE_T>(totalBytes, MaxMdlBytes));
    std::vector<uint64_t> frames;
    {
        std::lock_guard<std::mutex> guard(mm.Lock);
        mm.AllocationCalls++;
        // The countdown is consumed on every call, before the size and node checks. Set to 3, the
        // third call returns null and the countdown then rests at 0, which means off.
        if (mm.FailPageAfter && --mm.FailPageAfter == 0) return nullptr;
        if (pages == 0 || (nodeGiven && idealNode >= mm.Nodes.size())) return nullptr;
        // The start node is idealNode only when a node was given; otherwise it is node 0.
        ULONG first = nodeGiven ? idealNode : 0;
        uint64_t available = mm.Nodes[first].FreeCount;
        // Other nodes' free pages are counted unless the caller gave a node and asked for it
        // alone.
        if (!(flags & MM_ALLOCATE_FROM_LOCAL_NODE_ONLY) || !nodeGiven) {
            for (auto& node : mm.Nodes) available += (&node == &mm.Nodes[first]) ? 0 : node.FreeCount;
        }
        if (available == 0) return nullptr;
        // Without MM_ALLOCATE_FULLY_REQUIRED, a short supply still succeeds with fewer pages.
        if ((flags & MM_ALLOCATE_FULLY_REQUIRED) && available < pages) return nullptr;
        frames.reserve(std::min(pages, available));
        uint64_t taken = TakeFrames(mm.Nodes[first], pages, frames);
        if (!(flags & MM_ALLOCATE_FROM_LOCAL_NODE_ONLY) || !nodeGiven) {
            // After the start node, the other nodes are drained in index order until enough pages
            // are taken.
            for (size_t n = 0; n < mm.Nodes.size() && taken < pages; n++) {
                if (n != first) taken += TakeFrames(mm.Nodes[n], pages - taken, frames);
            }
        }
        mm.Allocated += taken;
        // Zeroing drops the frames' backing, and with it the entries of any page tables kept for them.
        if (!(flags & MM_DONT_ZERO_ALLOCATION) && !mm.Parked.empty()) {
            for (auto [first, count] : RunsOf(frames.data(), frames.size())) DropParkedFrames(mm, first, count);
        }
    }
    // The MDL covers only what was taken. For example, 10000 bytes asked with 2 frames available
    // gives 8192 bytes.
    SIZE_T bytes = std::min<SIZE_T>(totalBytes, frames.size() * PAGE_SIZE);
    auto mdl =
        (PMDL)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL) + frames.size() * sizeof(PFN_NUMBER), MdlPoolTag);
    // If the MDL cannot be allocated, the frames go back one by one. GiveFrames joins them into
    // runs again.
    if (!mdl) {
        std::lock_guard<std::mutex> guard(mm.Lock);
        for (uint64_t frame : frames) GiveFrames(mm.Nodes[NodeOfFrame(mm, frame)], frame, 1);
        mm.Allocated -= frames.size();
        return nullptr;
    }
    // Zeroing and poisoning happen after the lock is released. At that point these frames belong
    // only to this call.
    if (flags & MM_DONT_ZERO_ALLOCATION) {
        if (mm.Poison) PoisonFrames(mm, frames);
    } else {
        ZeroFrames(mm, frames);
    }
    MmInitializeMdl(mdl, nullptr, bytes);
    mdl->MdlFlags = MDL_PAGES_LOCKED | MDL_ALLOCATED_FIXED_SIZE;
    // The PFN array holds frame numbers as the manager counts them, starting at FirstFrame.
    std::memcpy(MmGetMdlPfnArray(mdl), frames.data(), frames.size() * sizeof(PFN_NUMBER));
    return mdl;
}

} // namespace

// The address bounds are ignored. With no flags, the pages come zeroed from any node.
extern "C" PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T TotalBytes) {
    return AllocatePages(TotalBytes, 0, 0, false);
}

extern "C" PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T TotalBytes,
                                        MEMORY_CACHING_TYPE, ULONG Flags) {
    return AllocatePages(TotalBytes, 0, Flags, false);
}

extern "C" PMDL MmAllocateNodePagesForMdlEx(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T TotalBytes,
                                            MEMORY_CACHING_TYPE, ULONG IdealNode, ULONG Flags) {
    return AllocatePages(TotalBytes, IdealNode, Flags, true);
}

extern "C" VOID MmFreePagesFromMdl(PMDL MemoryDescriptorList) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        sim::Stop(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), "MmFreePagesFromMdl above APC_LEVEL");
    PMDL mdl = MemoryDescriptorList;
    MemoryManager& mm = Mm();
    // The page count comes from the MDL's own address and byte count. The run list is built from
    // that many PFN entries.
    uint64_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    std::vector<std::pair<uint64_t, uint64_t>> runs = RunsOf(MmGetMdlPfnArray(mdl), pages);
    std::lock_guard<std::mutex> guard(mm.Lock);
    // The machine stops if any run of the MDL overlaps any run of any live mapping.
    for (auto& [base, mapping] : mm.Mappings) {
        for (auto [first, count] : mapping.Runs) {
            for (auto [from, length] : runs) {
                if (from < first + count && first < from + length) {
                    sim::Stop(0x4E, std::max(from, first), "MmFreePagesFromMdl: pages freed while still mapped");
                }
            }
        }
    }
    for (auto [from, length] : runs) {
        // A run may cross from one node into the next.
        for (uint64_t at = from; at < from + length;) {
            int node = NodeOfFrame(mm, at);
            if (node < 0) sim::Stop(0x4E, at, "MmFreePagesFromMdl: not a page of physical memory");
            NumaNode& n = mm.Nodes[node];
            // A run is split at node ends. If node 0 holds 0x100..0x1FF, a run of 4 from 0x1FE
            // gives 2 frames to node 0 and the rest to node 1.
            uint64_t part = std::min(from + length, n.First + n.Pages) - at;
            GiveFrames(n, at, part);
            at += part;
        }
    }
    mm.Allocated -= pages;
    // ByteCount is cleared after the frames go back. The MDL itself is left to the caller.
    mdl->ByteCount = 0;
}
