// The I/O manager's per-processor lookaside of IRP blocks, as Windows keeps one: a request's IRP comes from
// the current processor's list and goes back to it when freed, so that the read and write path does not
// take the pool (its lock and its tracking) twice per request. Blocks on the lists stay allocated pool of
// the boot ("Irp "); the machine frees them at power-off, before it reports what was left.
//
// Under AddressSanitizer the lists stay empty, as Driver Verifier bypasses them: every IRP then comes from
// and goes back to the pool, so a use after free of an IRP is caught.
#pragma once

#include <atomic>
#include <cstddef>

namespace ntos {

struct Kernel;

// IRPs of up to this many stack locations come from the lists; each listed block has room for that many
// and for a transfer MDL of up to kLookasideMdlPages pages.
constexpr int kLookasideStackSize = 8;
constexpr unsigned long kIrpTag = 0x20707249; // "Irp ", the pool tag of every IRP block
constexpr size_t kLookasideMdlPages = 23;

struct IrpLookaside {
    static constexpr unsigned kSlots = 64; // processors (the machine has at most 64)
    static constexpr unsigned kDepth = 8;  // blocks per processor: one cache line of pointers
    struct alignas(64) Slot {
        std::atomic<void*> Blocks[kDepth];
    };
    Slot Slots[kSlots] = {};
};

// A listed block of the current processor, or nullptr when it has none.
void* TakeIrpBlock(IrpLookaside& lookaside);

// Lists a freed block on the current processor; false when its list is full, the lists are off or the
// machine is powered off: the caller frees the block to the pool then.
bool GiveIrpBlock(Kernel& k, void* block);

// Frees every listed block to the pool (at power-off, once no thread of the machine runs).
void DrainIrpLookaside(IrpLookaside& lookaside);

} // namespace ntos
