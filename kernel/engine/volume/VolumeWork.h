// Work items of a volume on the delayed system work queue.
#pragma once

#include "VolumeObject.h"
#include "WorkItemContext.h"

// Queues Routine(Volume) as a work item that frees its own record; STATUS_INSUFFICIENT_RESOURCES when the
// record cannot be allocated (nothing is queued).
NTSTATUS QueueVolumeWork(WORK_ROUTINE Routine, VolumeObject* Volume);

// The automatic save of a volume, run as a work item with one reference held for it, which it drops; it
// re-arms the timer with the current period when it ends.
VOID TimedSaveWork(PVOID Volume);
