// The answers of a volume device to the device controls of file systems, the mount manager and programs.
#pragma once

#include "VolumeObject.h"

// Answers in IoStatus (Status and Information) and returns STATUS_SUCCESS; STATUS_INVALID_PARAMETER only when
// the volume, its device or IoStatus is missing.
NTSTATUS HandleVolumeDiskIoctl(VolumeObject* Volume, ULONG ControlCode, KPROCESSOR_MODE RequestorMode,
                               PVOID SystemBuffer, ULONG InputLength, ULONG OutputLength, PIO_STATUS_BLOCK IoStatus);
