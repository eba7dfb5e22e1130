// IOCTL_MEMV_SAVE_IMAGE: a volume's data saved into its own image or into another file.
#include "RequestHandlers.h"

#include "RequestVolume.h"
#include "VolumeLifecycle.h"
#include "VolumeSave.h"

NTSTATUS HandleSaveImage(ControlRequest* Request) {
    SaveImageRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, in.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    // The path follows the fixed part; the checks made sure it lies inside the input.
    UNICODE_STRING path{in.PathLength, in.PathLength,
                        reinterpret_cast<PWCHAR>(static_cast<PUCHAR>(Request->SystemBuffer) + sizeof(in))};
    status = SaveVolumeImage(volume, in.SaveFlags, in.PathLength ? &path : nullptr);
    DereferenceVolume(volume);
    return status;
}
