// The creation of the stored disks at boot.
#pragma once

#include <wdm.h>

// The work item queued at the end of the start. Not built yet: it reads no stored disk and creates nothing.
VOID RunBootAutoMount(PVOID Context);
