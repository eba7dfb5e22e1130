// IOCTL_MEMV_DELETE_AUTO_VOLUME and IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES: removing stored definitions.
#include "RequestHandlers.h"

#include "StoredDiskRecords.h"

// Reads the drive letter as a USHORT from the start of the system buffer and returns the status
// DeleteAutoVolumeRecord gives for it.
NTSTATUS HandleDeleteAutoVolume(ControlRequest* Request) {
    USHORT letter;
    RtlCopyMemory(&letter, Request->SystemBuffer, sizeof(letter));
    return DeleteAutoVolumeRecord(letter);
}

NTSTATUS HandleDeleteAllAutoVolumes(ControlRequest*) { return DeleteAllAutoVolumes(); }
