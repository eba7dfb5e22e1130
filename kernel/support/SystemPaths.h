// The system paths of the library state: system volume, its drive letter, Windows, System32 and Drivers.
#pragma once

#include "LibraryState.h"

// SystemRootPath: SystemVolumeName joined with the last component of the "\SystemRoot" link's target
// (STATUS_INVALID_PARAMETER for a missing or odd target).
NTSTATUS InitSystemRootPath();

// Builds the five system paths. STATUS_REINITIALIZATION_NEEDED (nothing built) while the system volume,
// its name or its drive letter cannot be reached; other failures are returned with nothing built.
NTSTATUS InitSystemPaths();

// Releases the five paths and clears them.
VOID FreeSystemPaths();
