// Looking up and checking the volume of a request.
#include "RequestVolume.h"

#include "CallerCheck.h"
#include "EngineState.h"
#include "VolumeLifecycle.h"

NTSTATUS ReferenceRequestVolume(const ControlRequest* Request, ULONGLONG Handle, VolumeCaller Caller,
                                VolumeObject** Volume) {
    *Volume = nullptr;
    VolumeObject* volume = DecodeVolumeHandle(Handle);
    if (Handle == 0 || !ReferenceVolume(volume)) return STATUS_INVALID_HANDLE;
    if (Caller == VOLUME_OWNER) {
        NTSTATUS status = CheckVolumeCaller(volume->CreatorSid, Request->RequestorMode);
        if (!NT_SUCCESS(status)) {
            DereferenceVolume(volume);
            return status;
        }
    }
    *Volume = volume;
    return STATUS_SUCCESS;
}
