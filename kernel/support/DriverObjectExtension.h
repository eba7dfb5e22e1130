// The driver-object extension the library allocates, and the AddDevice routine that forwards through it.
#pragma once

#include "LibraryState.h"

typedef NTSTATUS (*EXTENSION_ADD_DEVICE)(PDEVICE_OBJECT PhysicalDeviceObject);

// Allocated by the I/O manager (client identification NULL); lives as long as the driver object.
struct DriverObjectExtension {
    ULONG Flags;                    // never set or read
    EXTENSION_ADD_DEVICE AddDevice; // the driver's own AddDevice routine
    UCHAR Reserved[88];
};
static_assert(sizeof(DriverObjectExtension) == 104);

// The AddDevice routine for the DRIVER_EXTENSION: calls the extension's AddDevice routine of the library's
// DriverObject with the physical device object; STATUS_PROCEDURE_NOT_FOUND when there is none.
NTSTATUS AddDeviceDispatch(PDRIVER_OBJECT Driver, PDEVICE_OBJECT PhysicalDeviceObject);
