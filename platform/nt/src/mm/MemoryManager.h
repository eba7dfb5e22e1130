// Private state of the memory manager: physical frames in a memory file, NUMA nodes, and the address
// ranges that mappings of those frames occupy.
#pragma once

#include "KernelPrivate.h"

#include <sim/Memory.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace ntos {

// Frame numbers start above 0, so that frame 0 never looks valid.
constexpr uint64_t FirstFrame = 0x100;
// Frames of MDLs over ordinary buffers carry this bit; their "frame" is the buffer page's address >> 12.
constexpr uint64_t VirtualFrameBit = 1ull << 62;

struct NumaNode {
    uint64_t First = 0; // first frame number
    uint64_t Pages = 0;
    uint64_t FreeCount = 0;
    std::map<uint64_t, uint64_t> Free; // free runs: first frame -> count
};

// One address range of a process's or of system space, with the frames mapped there, or a view of a section.
struct Mapping {
    uint64_t Base = 0; // page-aligned
    uint64_t Pages = 0;
    KPROCESSOR_MODE Mode = KernelMode;
    PEPROCESS Process = nullptr;                     // user-mode mappings: the process whose address space holds it
    std::vector<std::pair<uint64_t, uint64_t>> Runs; // (first frame, count) in mapping order
    PVOID Section = nullptr;                         // views of sections: the referenced section object (no frames)
};

// A range of reserved address space handed out page by page.
struct AddressArena {
    uint64_t Base = 0;
    uint64_t Bytes = 0;
    std::map<uint64_t, uint64_t> Free; // offset -> bytes
    // The lowest free range of Bytes whose address is a multiple of Align (a power of two).
    bool Take(uint64_t bytes, uint64_t* address, uint64_t align = PAGE_SIZE);
    void Give(uint64_t address, uint64_t bytes);
};

// The page tables of an unmapped run of frames, kept outside both arenas where nothing can reach them, so
// that mapping the same run again moves them into place instead of filling every entry anew.
struct ParkedTables {
    uint64_t Address = 0; // host address of the kept tables
    uint64_t First = 0;   // first frame
    uint64_t Pages = 0;
};

struct MemoryManager {
    std::mutex Lock;
    int MemoryFile = -1;
    std::vector<NumaNode> Nodes;
    bool Poison = true;
    uint64_t Allocated = 0;
    void* Reservation = nullptr; // user arena, then system arena
    uint64_t ReservationBytes = 0;
    AddressArena User, System;
    std::map<uint64_t, Mapping> Mappings; // by base address
    std::vector<ParkedTables> Parked;     // oldest first
    uint64_t ParkedPages = 0;

    // Mapping limits, faults and counts are atomic: mappings of ordinary buffers (their own address) are
    // made without the lock. Attempts are counted per processor, on lines of their own, as threads on
    // every processor map their request buffers.
    std::atomic<uint64_t> MaxKernelMapping{0}, MaxUserMapping{0};
    uint64_t FailPageAfter = 0;                         // countdown; 0 = none
    std::atomic<uint64_t> FailMappingAfter[2] = {0, 0}; // countdown per mode
    struct alignas(64) AttemptSlot {
        std::atomic<uint64_t> Count[2] = {0, 0}; // per mode
    };
    static constexpr unsigned kAttemptSlots = 16;
    AttemptSlot MappingAttempts[kAttemptSlots];
    uint64_t AllocationCalls = 0;
};

void InitMemoryManager(Kernel& k, const sim::MemoryOptions& options);
// Reports frames and mappings left behind (when no resident driver may still own them) and frees it all.
void StopMemoryManager(Kernel& k, bool report);

MemoryManager& Mm();
// Unmaps kept page tables (the one at Index; those of any frame of a range), under the lock: frames whose
// backing is dropped have no entries left to keep.
void DropParked(MemoryManager& mm, size_t index);
void DropParkedFrames(MemoryManager& mm, uint64_t first, uint64_t count);
// Host address of a frame's first byte in the manager's own view of all frames (not a mapping of a driver).
uint8_t* FrameAddress(MemoryManager& mm, uint64_t frame);
int NodeOfFrame(MemoryManager& mm, uint64_t frame);

} // namespace ntos
