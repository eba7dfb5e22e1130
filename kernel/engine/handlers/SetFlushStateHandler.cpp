// IOCTL_MEMV_SET_FLUSH_STATE: the autosave period and flags of a volume.
#include "RequestHandlers.h"

#include "RequestVolume.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"

// Copies the fixed request out of the system buffer, references the volume for its owner only,
// hands period and flags to SetVolumeAutoflush, and drops the reference whatever that returns.
NTSTATUS HandleSetFlushState(ControlRequest* Request) {
    AutoflushRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, in.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    status = SetVolumeAutoflush(volume, in.AutoflushPeriod, in.AutoflushFlags);
    DereferenceVolume(volume);
    return status;
}
