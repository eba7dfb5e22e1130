// The machine's storage stack, for tests that play the PnP manager: the disk class driver whose AddDevice
// they call for a disk PDO (the driver "Control\CriticalDeviceDatabase\GenDisk" names).
#pragma once

#include <wdm.h>

namespace sim {

PDRIVER_OBJECT DiskClassDriver();

} // namespace sim
