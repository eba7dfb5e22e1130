// The mount manager, "\Device\MountPointManager": a built-in driver of the machine, started at boot after the
// registry and the I/O manager, that gives volumes their links (drive letters) and remembers them in the
// database "\Registry\Machine\System\MountedDevices".
#pragma once

#include "Kernel.h"

namespace ntos {

void InitMountManager(Kernel& k);
void StopMountManager(Kernel& k);

} // namespace ntos
