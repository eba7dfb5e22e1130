// IRP_MJ_SHUTDOWN on a volume device: the save of its image at system shutdown.
#pragma once

#include <wdm.h>

// With VOLUME_PROPERTY_SAVE_ON_SHUTDOWN in the volume's Properties: SAVE_FLAG_FLUSH_FILE_SYSTEM is added to
// its AutoflushFlags for good and the volume is saved into its own image with those flags; the save's
// result does not hold up the shutdown. The request completes with STATUS_SUCCESS.
NTSTATUS SaveVolumeAtShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
