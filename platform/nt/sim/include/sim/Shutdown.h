// The shutdowns and restarts programs ask of the running machine (NtShutdownSystem).
#pragma once

#include <nt/shutdown.h>

#include <functional>
#include <vector>

namespace sim {

// The actions asked for so far, in order, of an in-process machine: it records them and goes on running.
std::vector<SHUTDOWN_ACTION> ShutdownRequests();
void ClearShutdownRequests();
// What the machine does on a request instead of recording it (the machine process restarts the machine);
// an empty handler records again. The handler runs on the calling thread, before the call returns.
void SetShutdownHandler(std::function<void(SHUTDOWN_ACTION)> handler);

} // namespace sim
