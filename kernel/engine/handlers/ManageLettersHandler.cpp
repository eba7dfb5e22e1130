// IOCTL_MEMV_MANAGE_LETTERS. Giving and removing letter links, and the end of a logon session's private
// letters, are not served yet; what needs no letter is: the removal request that lets an unmount accepted
// earlier proceed once the volume has no link left.
#include "RequestHandlers.h"

#include "RequestVolume.h"
#include "VolumeLifecycle.h"

namespace {

// Under the spin lock: an unmount was accepted (not online), nothing holds the volume (no paging file,
// no link); with the Force and Wipe that unmount left.
BOOLEAN UnmountMayProceed(VolumeObject* Volume, BOOLEAN* Force, BOOLEAN* Wipe) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    BOOLEAN proceed = Volume->PagingFileCount == 0 && !VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE | VOLUME_FLAG_LINKED);
    *Force = Volume->PendingForce;
    *Wipe = Volume->PendingWipe;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return proceed;
}

NTSTATUS RemoveLinks(const ControlRequest* Request, ULONGLONG Handle) {
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, Handle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    // Releasing letters comes with the letter links.
    if (VolumeHasFlags(volume, VOLUME_FLAG_LINKED) && volume->LinkName) status = STATUS_NOT_IMPLEMENTED;
    BOOLEAN force = FALSE, wipe = FALSE;
    if (NT_SUCCESS(status) && UnmountMayProceed(volume, &force, &wipe)) {
        RequestVolumeRemoval(volume, force, wipe); // its outcome is not reported
    }
    DereferenceVolume(volume);
    return status;
}

} // namespace

NTSTATUS HandleManageLetters(ControlRequest* Request) {
    LinkRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    switch (in.LinkKind) {
    case LINK_KIND_CREATE:
    case LINK_KIND_INVALIDATE_SESSION: return STATUS_NOT_IMPLEMENTED;
    case LINK_KIND_REMOVE: return RemoveLinks(Request, in.VolumeHandle);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}
