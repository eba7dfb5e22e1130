// IOCTL_MEMV_FORMAT_VOLUME: a new file system on a volume in service.
#include "RequestHandlers.h"

#include "RequestLabel.h"
#include "RequestVolume.h"
#include "VolumeFormat.h"
#include "VolumeLifecycle.h"

NTSTATUS HandleFormatVolume(ControlRequest* Request) {
    FormatRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    VolumeObject* volume = nullptr;
    // When the caller is refused, nothing has been taken yet, so the handler can return at once.
    NTSTATUS status = ReferenceRequestVolume(Request, in.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    PCHAR label = nullptr;
    // The label bytes follow the fixed record. A failed copy skips the format but still reaches
    // the free and the dereference below, so the status is chained instead of returned.
    status = CopyRequestLabel(static_cast<const UCHAR*>(Request->SystemBuffer) + sizeof(in), in.LabelLength, &label);
    if (NT_SUCCESS(status)) status = FormatVolumeByHandle(volume, in.Partition, in.FormatOptions, in.FileSystem, label);
    FreeRequestLabel(&label);
    DereferenceVolume(volume);
    return status;
}
