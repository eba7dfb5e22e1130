// Holding back the creation of processes while the boot mount opens the stores of the stored disks, so that
// programs started at boot find their disks. The hold has a time limit: a store that takes long to open (an
// image on a slow device) delays process creation by at most PROCESS_HOLD_LIMIT.
#pragma once

#include <wdm.h>

// 30 seconds, in 100 ns units of the machine's interrupt time.
constexpr ULONGLONG PROCESS_HOLD_LIMIT = 30ull * 10000000ull;

// From now on every process created waits in its creation notification until the hold is released or its
// time limit has passed.
NTSTATUS BeginProcessCreationHold();
// Releases every waiting creation and lets later ones pass at once.
VOID ReleaseProcessCreationHold();
// Removes the creation handler (waits for calls in progress).
VOID EndProcessCreationHold();
