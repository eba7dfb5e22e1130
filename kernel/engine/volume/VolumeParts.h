// Pieces shared by creation and destruction of a volume.
#pragma once

#include "VolumeObject.h"

// Destroys the queue and frees the SIDs and names.
VOID FreeVolumeParts(VolumeObject* Volume);
// Under GlobalMutex: removes the VolumeTable entry whose value is this volume (keys may repeat, so only
// that entry goes).
NTSTATUS RemoveVolumeTableEntry(VolumeObject* Volume);
// Requests are still queued for the worker (tested under the queue's lock).
BOOLEAN VolumeQueueHoldsRequests(VolumeObject* Volume);
// Offline, not released, no handle open, no read or write running and nothing queued.
BOOLEAN VolumeIsIdle(VolumeObject* Volume);
