// The I/O manager's per-processor lookaside of IRP blocks (see IrpLookaside.h).
#include "IrpLookaside.h"

#include "Kernel.h"
#include "ProcessorSlot.h"

#include <wdm.h>

namespace ntos {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kListsOn = false;
#else
constexpr bool kListsOn = true;
#endif

} // namespace

// Each entry is taken and filled by one atomic exchange, so no block is handed out twice and none is lost,
// whichever threads share a processor's slot.
void* TakeIrpBlock(IrpLookaside& lookaside) {
    if (!kListsOn) return nullptr;
    IrpLookaside::Slot& slot = lookaside.Slots[CurrentProcessorSlot(IrpLookaside::kSlots)];
    for (auto& entry : slot.Blocks) {
        if (!entry.load(std::memory_order_relaxed)) continue;
        if (void* block = entry.exchange(nullptr, std::memory_order_acquire)) return block;
    }
    return nullptr;
}

bool GiveIrpBlock(Kernel& k, void* block) {
    if (!kListsOn || k.PoweredOff.load()) return false;
    IrpLookaside::Slot& slot = k.Irps.Slots[CurrentProcessorSlot(IrpLookaside::kSlots)];
    for (auto& entry : slot.Blocks) {
        if (entry.load(std::memory_order_relaxed)) continue;
        void* empty = nullptr;
        if (entry.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) return true;
    }
    return false;
}

void DrainIrpLookaside(IrpLookaside& lookaside) {
    for (auto& slot : lookaside.Slots) {
        for (auto& entry : slot.Blocks) {
            if (void* block = entry.exchange(nullptr, std::memory_order_acquire)) ExFreePoolWithTag(block, kIrpTag);
        }
    }
}

} // namespace ntos
