// The slot of the processor the calling host thread runs on, among Slots: per-processor counts and locks
// keep each processor's share on a cache line of its own.
#pragma once

#include <sched.h>

namespace ntos {

inline unsigned CurrentProcessorSlot(unsigned Slots) {
    int cpu = sched_getcpu();
    return (unsigned)(cpu < 0 ? 0 : cpu) % Slots;
}

} // namespace ntos
