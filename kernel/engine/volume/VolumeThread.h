// The per-volume worker thread.
#pragma once

#include "VolumeObject.h"

// The worker: serves queued device controls, posts the autosave and offline work, ends on command 2.
NTSTATUS VolumeThread(PVOID Volume);
// Completes every queued request: device controls through HandleVolumeDiskIoctl, the rest refused.
VOID DrainVolumeQueue(VolumeObject* Volume);
// The fired autosave timer: a reference and a queued TimedSaveWork, unless the volume is going away.
VOID StartTimedSave(VolumeObject* Volume);
// Gives back the reference of a save that could not be queued and re-arms the timer. When it is the last
// one (the volume was released meanwhile) it becomes the table's reference again and housekeeping is woken
// to destroy the volume: the worker must not, since destruction waits for the worker's end.
VOID ReturnTimedSaveReference(VolumeObject* Volume);
