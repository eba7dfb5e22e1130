// Whether the engine has let go of every volume: what a program that removed its volumes checks before the
// machine shuts down.
#pragma once

#include <cstddef>

namespace engineclient {

// Pool blocks still held by volumes: their records, store and header copies, their MDLs.
size_t VolumeBlocksLeft();
// Lets housekeeping destroy unmounted volumes, for at most a few seconds of machine time: on a manual clock
// the clock is moved in 100 ms steps, on the real clock the thread sleeps. TRUE when no volume block and no
// volume page is left.
bool WaitForVolumesGone(bool manualClock);

} // namespace engineclient
