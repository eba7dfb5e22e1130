// Start and teardown of the support library: the first call of each driver's entry routine, and the
// sequence its failure path runs.
#pragma once

#include "LibraryState.h"

// Installs the allocator, then builds the system paths, the driver context and the process context, makes
// the lookaside pools and looks up the tagged reference routines. STATUS_REINITIALIZATION_NEEDED from a
// context step lets the sequence go on and is returned at the end (the first one); any other failure of a
// step is returned at once, leaving the undo to ShutdownHelperLibrary. RegistryPath is not used.
NTSTATUS InitHelperLibrary(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath);

// Releases the process context, the driver context, the system paths and the pools, in that order; safe
// after a start that failed at any point. The allocator routines stay installed.
VOID ShutdownHelperLibrary();
