// Saving a RAM volume's contents to an image file: on request, on the autosave timer and at shutdown.
#pragma once

#include "VolumeObject.h"

// Writes the volume's data to an image file: the target path, or the volume's own image when Target is
// NULL. A native image gets its header block, the data and the trailer block; a raw image the data alone.
// SAVE_FLAG_FLUSH_FILE_SYSTEM flushes the volume's file system first (not for read-only volumes).
// SAVE_FLAG_CHANGED_BLOCKS writes only the sectors changed since the last save into the volume's own
// image; to any other file, or to an own image that has to be created, the whole data is written and the
// changed marks stay as they are. A full save into the own image clears the marks (they are set again
// when it fails). Saves of one volume run one at a time. The target is opened with the calling thread's
// rights.
NTSTATUS SaveVolumeImage(VolumeObject* Volume, ULONG SaveFlags, PCUNICODE_STRING Target);

// The autosave's save: the changed sectors into the volume's own image, which then ends after its data
// (no trailer block); an image file that is missing is written whole. SAVE_FLAG_FLUSH_FILE_SYSTEM in
// AutoflushFlags flushes the file system first (read-only volumes too).
NTSTATUS TimedSaveVolume(VolumeObject* Volume);

// Flushes the file system mounted on a device; without one there is nothing to flush.
NTSTATUS FlushVolumeFileSystem(PDEVICE_OBJECT Device);

// IOCTL_MEMV_SET_FLUSH_STATE: the autosave period (seconds, 0: off) and flags of a RAM volume that has an
// image (STATUS_INVALID_DEVICE_STATE otherwise). A non-zero period arms the timer from now.
NTSTATUS SetVolumeAutoflush(VolumeObject* Volume, ULONG Period, ULONG Flags);

// The longest period the timer runs for: longer ones are kept but arm nothing.
constexpr ULONG AUTOFLUSH_MAX_TIMED_PERIOD = 0x7FFFFFFF / 1000; // 2147483 seconds

// Arms the autosave timer for AutoflushPeriod from now when that period is timed; the caller holds
// AutoflushMutex.
VOID ArmAutoflushTimer(VolumeObject* Volume);
