// Reads and writes of a volume device, served from its store on the sender's thread.
#pragma once

#include "VolumeStore.h"

// Both complete the IRP with the store's status and the bytes moved.
NTSTATUS HandleReadIrp(VolumeStore* Store, PIRP Irp, PIO_STACK_LOCATION Stack);
// A device carrying FILE_READ_ONLY_DEVICE refuses with STATUS_MEDIA_WRITE_PROTECTED.
NTSTATUS HandleWriteIrp(VolumeStore* Store, PDEVICE_OBJECT Device, PIRP Irp, PIO_STACK_LOCATION Stack);
