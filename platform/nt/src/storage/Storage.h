// The storage stack's boot and power-off: the disk class driver "\Driver\disk", found by the PnP manager
// for the compatible id "GenDisk" through "Control\CriticalDeviceDatabase\GenDisk" (Service "disk"), and
// the partition volumes' driver "\Driver\volmgr".
#pragma once

#include "Kernel.h"

namespace ntos {

void InitStorage(Kernel& k);
void StopStorage(Kernel& k);

} // namespace ntos
