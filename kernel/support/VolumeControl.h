// Volumes under a file system: the mounted test, flush, file-system controls by name, and the
// lock / dismount / unlock sequence with the first-cluster wipe.
#pragma once

#include "LibraryState.h"

#include <ntddk.h>

// TRUE when a file system other than RAW is mounted in the device's VPB (RAW counts only while its
// removal is pending). Reads the VPB only under the VPB spin lock.
BOOLEAN IsFileSystemMounted(PDEVICE_OBJECT Device);

// Flushes the file system whose volume device is given, through an open of its storage device's name:
// ZwFlushBuffersFile when the kernel exports it, else an IRP_MJ_FLUSH_BUFFERS sent to the volume device.
NTSTATUS FlushVolumeFileBuffers(PDEVICE_OBJECT FileSystemDevice);

// Opens Path (a directory as such), sends one file-system control with the input and no output, closes.
NTSTATUS SendFsControl(PCUNICODE_STRING Path, ULONG FsControlCode, PVOID InputBuffer, ULONG InputLength);

// With a file system mounted on the handle's volume: FSCTL_LOCK_VOLUME (unless AlreadyLocked),
// FSCTL_DISMOUNT_VOLUME (its status is the result), FSCTL_UNLOCK_VOLUME (unless AlreadyLocked, ignored).
// Without one: STATUS_SUCCESS and nothing is sent.
NTSTATUS LockAndDismountVolume(HANDLE Volume, BOOLEAN AlreadyLocked);

// The same sequence on a volume named by its NT name, opened for reading and writing data and sharing
// all three (so open handles that do not share delete, or that hold delete access, do not stop it); NoLock
// dismounts without the lock and unlock.
NTSTATUS LockMountedVolume(PCUNICODE_STRING VolumeName, BOOLEAN NoLock);

// Writes one zeroed cluster at the start of the volume (under FSCTL_LOCK_VOLUME with LockFirst), then
// dismounts its file system as LockAndDismountVolume does for a volume already locked.
NTSTATUS WipeVolumeFirstCluster(HANDLE Volume, BOOLEAN LockFirst);
