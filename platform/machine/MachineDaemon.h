// The machine in the background: memhost start boots the folder in a process of its own, which serves
// programs on the folder's socket until it is told to stop, and logs to "<folder>/run/memhost.log".
#pragma once

#include "MachineServer.h"

#include <string>

namespace machine {

// Starts the machine process and waits until it serves (true) or has given up (false, with the reason
// printed); one machine process per folder at a time.
// Empty: a folder never booted gets none of the product's drivers (they come from its installation).
// Limits: what the machine allows its clients.
bool StartMachine(const std::string& folder, bool empty = false, const hostserver::ServerLimits& limits = {});

} // namespace machine
