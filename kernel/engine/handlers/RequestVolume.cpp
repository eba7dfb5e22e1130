// Looking up and checking the volume of a request.
#include "RequestVolume.h"

#include "CallerCheck.h"
#include "VolumeLifecycle.h"

NTSTATUS ReferenceRequestVolume(const ControlRequest* Request, ULONGLONG Handle, VolumeCaller Caller,
                                VolumeObject** Volume) {
    *Volume = nullptr;
    VolumeObject* volume = ReferenceVolumeByHandle(Handle);
    if (!volume) return STATUS_INVALID_HANDLE;
    if (Caller == VOLUME_OWNER) {
        // A stored disk open to every user's control admits any identified caller; others only their
        // creator and administrators.
        NTSTATUS status = ReadAcquire(&volume->OpenToUserControl) && CallerIsIdentified(Request->RequestorMode)
                              ? STATUS_SUCCESS
                              : CheckVolumeCaller(volume->CreatorSid, Request->RequestorMode);
        if (!NT_SUCCESS(status)) {
            DereferenceVolume(volume);
            return status;
        }
    }
    *Volume = volume;
    return STATUS_SUCCESS;
}
