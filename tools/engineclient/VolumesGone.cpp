#include "VolumesGone.h"

#include <sim/Machine.h>
#include <sim/Memory.h>
#include <sim/Pool.h>

#include <chrono>
#include <thread>

namespace engineclient {

size_t VolumeBlocksLeft() {
    size_t left = 0;
    for (const char* prefix : {"VV", "Vhdr", "Mdl"}) left += sim::LivePoolBlocks(prefix).size();
    return left;
}

bool WaitForVolumesGone(bool manualClock) {
    // Housekeeping destroys an unmounted volume in one of its 100 ms passes.
    for (int pass = 0; pass < 50 && (VolumeBlocksLeft() || sim::AllocatedPages()); pass++) {
        sim::WaitForIdle();
        if (manualClock)
            sim::AdvanceClockMs(100);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sim::WaitForIdle();
    return !VolumeBlocksLeft() && !sim::AllocatedPages();
}

} // namespace engineclient
