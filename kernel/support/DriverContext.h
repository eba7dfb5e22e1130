// The driver's identity in the library state: driver object, service key path, image path.
#pragma once

#include "LibraryState.h"

// Records the driver object, builds ServiceKeyPath and DriverImagePath, records KernelCodeAddress once and
// allocates the DriverObjectExtension (an extension that exists already counts as success).
// STATUS_INVALID_PARAMETER without a driver object or loader entry; STATUS_UNSUCCESSFUL when the service key
// path cannot be built; STATUS_OBJECT_NAME_INVALID for a loader name under 2 bytes or of odd length.
// STATUS_REINITIALIZATION_NEEDED from the image path frees both strings but keeps the extension and
// KernelCodeAddress.
NTSTATUS InitDriverContext(PDRIVER_OBJECT Driver);

// Frees DriverImagePath and ServiceKeyPath and clears them.
VOID FreeDriverContext();
