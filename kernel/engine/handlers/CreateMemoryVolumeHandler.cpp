// IOCTL_MEMV_CREATE_MEMORY_VOLUME: a RAM volume, empty, formatted, or loaded from an image.
#include "RequestHandlers.h"

#include "ControlRequestChecks.h"
#include "FormatStore.h"
#include "ImageFile.h"
#include "OwnedUnicodeString.h"
#include "RequestLabel.h"
#include "RequestReplies.h"
#include "RootCompression.h"
#include "StoreOpen.h"
#include "VolumeLetters.h"
#include "VolumeLifecycle.h"

namespace {

// The request's image: none (PathLength 0) or the path behind the fixed part.
struct CreateVolumeInput {
    CreateVolumeRequest Fields;
    UNICODE_STRING Path;
    const UCHAR* LabelBytes;
};

CreateVolumeInput ReadInput(const ControlRequest* Request) {
    CreateVolumeInput input;
    RtlCopyMemory(&input.Fields, Request->SystemBuffer, sizeof(input.Fields));
    auto* variable = static_cast<UCHAR*>(Request->SystemBuffer) + sizeof(input.Fields);
    USHORT length = input.Fields.PathLength;
    input.Path = {length, length, reinterpret_cast<PWCHAR>(variable)};
    input.LabelBytes = variable + length;
    return input;
}

// Checks the image (unless it is a raw dump, which has no header), then opens the store: RAM reserved and
// the image loaded into it.
NTSTATUS OpenVolumeStore(const CreateVolumeInput& Input, VolumeStore** Store, PULONG ImageStatus) {
    const CreateVolumeRequest& fields = Input.Fields;
    PCUNICODE_STRING path = fields.PathLength ? &Input.Path : nullptr;
    if (path && !(fields.MountFlags & MEMV_MOUNT_RAW_IMAGE)) {
        ImageHeader header;
        NTSTATUS status = CheckImageFile(IMAGE_CHECK_REPAIR, path, &header, ImageStatus);
        if (!NT_SUCCESS(status)) return status;
    }
    return OpenStore(fields.MountFlags, fields.NumaNodeIndex, fields.VolumeSize, path, Store, ImageStatus);
}

// Writes the requested file system into the whole new store, or in disk mode into the one partition of a
// master boot record written first.
NTSTATUS FormatNewStore(const CreateVolumeInput& Input, VolumeStore* Store) {
    PCHAR label = nullptr;
    NTSTATUS status = CopyRequestLabel(Input.LabelBytes, Input.Fields.LabelLength, &label);
    ULONGLONG start = 0;
    if (NT_SUCCESS(status) && (Input.Fields.MountFlags & MEMV_MOUNT_DISK_MODE)) {
        status = WriteMasterBootRecord(Store);
        start = Store->StoreSectorSize;
    }
    // The pages of a new store are zeroed when they are reserved: nothing to zero-fill before the format.
    if (NT_SUCCESS(status)) status = FormatStore(Store, 0, Input.Fields.FileSystem, label, start, 0);
    FreeRequestLabel(&label);
    return status;
}

// Compression asked for at creation: of the file system just written when the root of its kind can be
// compressed; of a loaded image's, which only its file system knows, always.
BOOLEAN WantsCompressedRoot(ULONG FileSystem) { return FileSystem == 0 || RootCompressionApplies(FileSystem); }

NTSTATUS CreateMemoryVolume(const CreateVolumeInput& Input, VolumeObject** Volume, PULONG ImageStatus) {
    const CreateVolumeRequest& fields = Input.Fields;
    *ImageStatus = IMAGE_STATUS_UNKNOWN;
    if (!NT_SUCCESS(CheckPathLength(fields.PathLength, TRUE))) {
        *ImageStatus = IMAGE_STATUS_OPEN_FAILED;
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    // A loaded image keeps its contents: formatting it in RAM would hand an empty file system to the next
    // save of the image.
    if (fields.PathLength && fields.FileSystem) {
        *ImageStatus = IMAGE_STATUS_NOT_FORMATTED;
        return STATUS_INVALID_PARAMETER;
    }

    VolumeStore* store = nullptr;
    NTSTATUS status = OpenVolumeStore(Input, &store, ImageStatus);
    if (!NT_SUCCESS(status)) return status;

    ULONG mountFlags = fields.MountFlags;
    if (fields.FileSystem) {
        status = FormatNewStore(Input, store);
        if (!NT_SUCCESS(status)) *ImageStatus = IMAGE_STATUS_NOT_FORMATTED;
        if (fields.FormatOptions & FORMAT_OPTION_COMPRESS) mountFlags |= MEMV_MOUNT_COMPRESS;
        // The layout exists now: the bus disk is not to be given another.
        mountFlags &= ~MEMV_MOUNT_DISK_INITIALIZE;
    }
    if (NT_SUCCESS(status)) status = CreateVolumeFromStore(store, mountFlags, Volume);
    if (!NT_SUCCESS(status)) {
        DestroyStore(&store, FALSE);
        return status;
    }
    // The new volume is in service either way: letters the system gave its partitions that cannot be taken
    // away stay, and a root that cannot be compressed stays as it is.
    BOOLEAN diskMode = (mountFlags & MEMV_MOUNT_DISK_MODE) != 0;
    if (diskMode) StripSystemLetters(*Volume);
    if ((mountFlags & MEMV_MOUNT_COMPRESS) && WantsCompressedRoot(fields.FileSystem)) {
        if (diskMode)
            CompressPartitionRoots(*Volume);
        else if ((*Volume)->DeviceName)
            CompressVolumeRoot(&(*Volume)->DeviceName->String);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HandleCreateMemoryVolume(ControlRequest* Request) {
    CreateVolumeInput input = ReadInput(Request);
    VolumeObject* volume = nullptr;
    ULONG imageStatus = IMAGE_STATUS_UNKNOWN;
    NTSTATUS status = CreateMemoryVolume(input, &volume, &imageStatus);
    return ReplyMountResult(Request, status, volume, imageStatus);
}
