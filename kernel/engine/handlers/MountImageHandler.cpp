// IOCTL_MEMV_MOUNT_IMAGE: a volume served straight from an image file.
#include "RequestHandlers.h"

#include "ControlRequestChecks.h"
#include "ImageFile.h"
#include "RequestReplies.h"
#include "StoreOpen.h"
#include "VolumeLetters.h"
#include "VolumeLifecycle.h"

namespace {

// Checks the path, then the image header unless MEMV_MOUNT_RAW_IMAGE is set, then opens the store
// with node and size 0 and builds a volume on it. ImageStatus tells the caller where the steps
// stopped.
NTSTATUS MountImage(ULONG MountFlags, PCUNICODE_STRING Path, VolumeObject** Volume, PULONG ImageStatus) {
    *ImageStatus = IMAGE_STATUS_UNKNOWN;
    // The path is required here: length 0 fails as well as 1 or any odd length, and the failure is
    // reported as IMAGE_STATUS_OPEN_FAILED.
    if (!NT_SUCCESS(CheckPathLength(Path->Length, FALSE))) {
        *ImageStatus = IMAGE_STATUS_OPEN_FAILED;
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    if (!(MountFlags & MEMV_MOUNT_RAW_IMAGE)) {
        ImageHeader header;
        NTSTATUS status = CheckImageFile(IMAGE_CHECK_REPAIR, Path, &header, ImageStatus);
        if (!NT_SUCCESS(status)) return status;
    }
    VolumeStore* store = nullptr;
    NTSTATUS status = OpenStore(MountFlags, 0, 0, Path, &store, ImageStatus);
    if (!NT_SUCCESS(status)) return status;
    status = CreateVolumeFromStore(store, MountFlags, Volume);
    // Until a volume exists the store belongs to this function, so a failed creation destroys it.
    if (!NT_SUCCESS(status)) {
        DestroyStore(&store, FALSE);
        return status;
    }
    // A disk-mode volume starts without the letters the system gave its partitions; that is all it may miss.
    if (MountFlags & MEMV_MOUNT_DISK_MODE) StripSystemLetters(*Volume);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HandleMountImage(ControlRequest* Request) {
    MountImageRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    auto* pathBytes = static_cast<UCHAR*>(Request->SystemBuffer) + sizeof(in);
    // The path follows the fixed record in the system buffer and is used in place, PathLength
    // bytes long.
    UNICODE_STRING path{in.PathLength, in.PathLength, reinterpret_cast<PWCHAR>(pathBytes)};
    VolumeObject* volume = nullptr;
    ULONG imageStatus = IMAGE_STATUS_UNKNOWN;
    // Whatever the outcome, the status and image status go back in the MountResult record.
    NTSTATUS status = MountImage(in.MountFlags, &path, &volume, &imageStatus);
    return ReplyMountResult(Request, status, volume, imageStatus);
}
