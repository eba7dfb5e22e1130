/*
 * Decides when the engine has let go of its volumes. It snapshots the live pool blocks under three
 * tags, compares them with a set taken earlier and also checks the count of allocated pages. The
 * wait loop gives housekeeping time by idling the machine and then advancing its clock or
 * sleeping.
 */
#include "VolumesGone.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace engineclient {

std::set<const void*> VolumeBlocks() {
    std::set<const void*> blocks;
    for (const char* prefix : {"VV", "Vhdr", "Mdl"}) {
        for (const sim::PoolBlockInfo& block : sim::LivePoolBlocks(prefix)) blocks.insert(block.Address);
    }
    return blocks;
}

bool WaitForVolumesGone(bool manualClock, const std::set<const void*>& earlier) {
    auto gone = [&] {
        std::set<const void*> now = VolumeBlocks();
        // Only blocks missing from earlier count as left over, but the page count must reach zero
        // whatever the earlier set holds.
        bool ownLeft = std::any_of(now.begin(), now.end(), [&](const void* block) { return !earlier.count(block); });
        return !ownLeft && sim::AllocatedPages() == 0;
    };
    // Housekeeping destroys an unmounted volume in one of its 100 ms passes.
    for (int pass = 0; pass < 100 && !gone(); pass++) {
        sim::WaitForIdle();
        if (manualClock)
            sim::AdvanceClockMs(100);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sim::WaitForIdle();
    return gone();
}

} // namespace engineclient
