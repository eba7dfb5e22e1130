// The engine's link to the virtual disk bus: its callback table registered with the bus's control device.
#pragma once

#include <wdm.h>

// Looks up "\Device\QuillbarrowDisk" into BusControlDevice and registers the callback table with
// IOCTL_DISKBUS_REGISTER_ENGINE. A bus that answers with data fails with STATUS_DEVICE_DATA_ERROR. On
// failure BusControlDevice is released.
NTSTATUS RegisterWithBus();
// Drops the reference on BusControlDevice, when held, and clears it.
VOID ReleaseBusControlDevice();
