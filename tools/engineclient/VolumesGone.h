// Whether the engine has let go of every volume: what a program that removed its volumes checks before the
// machine shuts down.
#pragma once

#include <cstddef>
#include <set>

namespace engineclient {

// The pool blocks held by volumes (their records, store and header copies, their MDLs), by address. Those of
// an earlier machine of the process stay in the pool's books when it went down with its volumes: a later
// machine takes them at its boot as the ones not its own.
std::set<const void*> VolumeBlocks();
// Lets housekeeping destroy unmounted volumes, for at most ten seconds of machine time: on a manual clock
// the clock is moved in 100 ms steps, on the real clock the thread sleeps. TRUE when no volume block but
// those of earlier machines and no volume page is left.
bool WaitForVolumesGone(bool manualClock, const std::set<const void*>& earlier = {});

} // namespace engineclient
