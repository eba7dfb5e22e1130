// IRP_MJ_SHUTDOWN on a volume device: the save of its image at system shutdown.
#pragma once

#include <wdm.h>

// Completes the request. Not built yet: nothing is saved; the request succeeds so that the system's
// shutdown goes on.
NTSTATUS SaveVolumeAtShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
