// Physical memory of the machine: NUMA nodes and their page budgets, address space for mappings, fault
// injection and accounting.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// What the host can give a machine, in pages of 4096 bytes: a share of its available physical memory now,
// capped. The default machine's one node has this much.
uint64_t HostMemoryPages();

struct MemoryOptions {
    // Pages (4096 bytes) of each NUMA node; the node count is the number of entries. Pages are backed by
    // a sparse memory file, so a large budget costs nothing until its pages are written; but a budget the
    // host cannot back would only fail once the host runs out, so the default is what the host has.
    std::vector<uint64_t> NodePages = {HostMemoryPages()};
    // Address space for system-space mappings and for user-space mappings of all processes together.
    uint64_t SystemSpaceBytes = 64ull << 30;
    uint64_t UserSpaceBytes = 64ull << 30;
    // Pages handed out with MM_DONT_ZERO_ALLOCATION are filled with PoisonPattern, so that a missing
    // zero-fill shows. Off: they keep what the last owner left (fresh pages read as zero).
    bool PoisonUnzeroedPages = true;
};

constexpr uint32_t PoisonPattern = 0xD5A5C3E1;

// Mappings larger than a limit fail (0: no limit), as when system address space is short.
void SetMappingLimits(uint64_t maxKernelModeBytes, uint64_t maxUserModeBytes);
// Makes the nth page allocation (1-based, counted from now) return NULL.
void FailPageAllocation(uint64_t nth);
// Makes the nth mapping in the given mode (0 KernelMode, 1 UserMode; 1-based, from now) fail.
void FailMapping(int mode, uint64_t nth);
void ClearMemoryFaults();

uint64_t AllocatedPages();          // pages currently owned by MDLs
uint64_t FreePages(uint32_t node);  // pages left on a node
uint64_t LiveMappings();            // mappings of physical pages not yet unmapped
uint64_t MappingAttempts(int mode); // calls of MmMapLockedPagesSpecifyCache in a mode so far
uint64_t PageAllocationCalls();     // calls of the page allocation routines so far

// Reads one byte of physical memory (frame number, offset in the page), for checks that must not go
// through a mapping, such as "the pages were zeroed before they were freed".
uint8_t ReadPhysicalByte(uint64_t frame, uint32_t offset);
// Whether every byte of the frame is zero.
bool FrameIsZero(uint64_t frame);

} // namespace sim

namespace sim {
// How deep the calling thread is attached to other processes (0: in its own process).
unsigned long AttachDepth();
} // namespace sim
