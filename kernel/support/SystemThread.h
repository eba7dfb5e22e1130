// System threads of the drivers.
#pragma once

#include "LibraryState.h"

typedef NTSTATUS (*SYSTEM_THREAD_ROUTINE)(PVOID Context);

// Starts a system thread in the System process that runs Routine(Context) and ends with its result as the
// exit status. No handle or object is returned.
NTSTATUS StartSystemThread(SYSTEM_THREAD_ROUTINE Routine, PVOID Context);
