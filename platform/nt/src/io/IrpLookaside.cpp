// The I/O manager's per-processor lookaside of IRP blocks (see IrpLookaside.h).
#include "IrpLookaside.h"

#include "Kernel.h"
#include "ProcessorSlot.h"

#include <sim/Pool.h>
#include <wdm.h>

namespace ntos {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kListsOn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kListsOn = false;
#else
constexpr bool kListsOn = true;
#endif
#else
constexpr bool kListsOn = true;
#endif

} // namespace

// Each entry is taken and filled by one atomic exchange, so no block is handed out twice and none is lost,
// whichever threads share a processor's slot.
void* TakeIrpBlock(IrpLookaside& lookaside) {
    // An armed pool fault is meant for every allocation of its tag: the lists keep out of its way.
    if (!kListsOn || sim::PoolFaultsArmed()) return nullptr;
    IrpLookaside::Slot& slot = lookaside.Slots[CurrentProcessorSlot(IrpLookaside::kSlots)];
    for (auto& entry : slot.Blocks) {
        if (!entry.load(std::memory_order_relaxed)) continue;
        if (void* block = entry.exchange(nullptr, std::memory_order_acquire)) return block;
    }
    return nullptr;
}

// A block listed while the machine powers off may land after the drain: the giver looks again once it is
// listed and takes it back for the pool, unless the drain freed it already. Power-off is set before the
// drain starts and the listing is seen by the drain or the second look sees power-off (all sequentially
// consistent), so no block stays on a drained list.
bool GiveIrpBlock(Kernel& k, void* block) {
    if (!kListsOn || k.PoweredOff.load()) return false;
    IrpLookaside::Slot& slot = k.Irps.Slots[CurrentProcessorSlot(IrpLookaside::kSlots)];
    for (auto& entry : slot.Blocks) {
        if (entry.load(std::memory_order_relaxed)) continue;
        void* empty = nullptr;
        if (!entry.compare_exchange_strong(empty, block)) continue;
        if (!k.PoweredOff.load()) return true;
        void* listed = block;
        return !entry.compare_exchange_strong(listed, nullptr); // taken back: the caller frees it
    }
    return false;
}

void DrainIrpLookaside(IrpLookaside& lookaside) {
    for (auto& slot : lookaside.Slots) {
        for (auto& entry : slot.Blocks) {
            if (void* block = entry.exchange(nullptr)) ExFreePoolWithTag(block, kIrpTag);
        }
    }
}

} // namespace ntos
