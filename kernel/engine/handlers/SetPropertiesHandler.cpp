// IOCTL_MEMV_SET_PROPERTIES: sets, then clears, bits of a volume's Properties word.
#include "RequestHandlers.h"

#include "RequestVolume.h"
#include "VolumeLifecycle.h"

NTSTATUS HandleSetProperties(ControlRequest* Request) {
    PropertiesRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, in.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    // The set mask is applied before the clear mask, each with one interlocked operation, so a bit
    // named in both ends cleared: Properties 0x4 with SetMask 0x3 and ClearMask 0x1 becomes 0x6.
    // Zero masks touch nothing, and the handler succeeds whenever the volume was referenced.
    if (in.SetMask) InterlockedOr(&volume->Properties, static_cast<LONG>(in.SetMask));
    if (in.ClearMask) InterlockedAnd(&volume->Properties, ~static_cast<LONG>(in.ClearMask));
    DereferenceVolume(volume);
    return STATUS_SUCCESS;
}
