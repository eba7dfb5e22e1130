// Lock and dismount of the file system mounted on a volume device.
#pragma once

#include <wdm.h>

// When a real file system (not RAW) is mounted on the device named Name: FSCTL_LOCK_VOLUME unless NoLock,
// FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME unless NoLock. Nothing mounted: STATUS_SUCCESS.
NTSTATUS DismountVolumeFileSystem(PCUNICODE_STRING Name, BOOLEAN NoLock);
