// Synchronous device requests: the one device-control sender of both drivers and the storage number query.
#pragma once

#include "LibraryState.h"

#include <ntddk.h>
#include <ntddstor.h>

// Flags of SendDeviceIoctl.
constexpr ULONG DEVICE_IOCTL_INTERNAL = 0x1; // IRP_MJ_INTERNAL_DEVICE_CONTROL to the device itself

// Without DEVICE_IOCTL_INTERNAL the request is a device control to the top of the device's stack. Waits
// without a time limit; the returned length is written only for a status that is not negative.
NTSTATUS SendDeviceIoctl(PDEVICE_OBJECT Device, ULONG Flags, ULONG ControlCode, PVOID InputBuffer, ULONG InputLength,
                         PVOID OutputBuffer, ULONG OutputLength, PULONG ReturnedLength);
// The completion routine of the library's synchronous requests; the context is the waiting KEVENT.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context);
// STATUS_BAD_DEVICE_TYPE for a floppy, STATUS_DEVICE_DATA_ERROR for an answer that is not 12 bytes.
NTSTATUS GetStorageDeviceNumber(PDEVICE_OBJECT Device, PSTORAGE_DEVICE_NUMBER Number);
