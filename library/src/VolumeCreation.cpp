// Image files, image mounts and RAM volumes: one request each; a new volume is cached before the export
// hands it back.
#include "LibraryState.h"

#include <winternl.h>

#include <cstring>

namespace {

// The label's length in bytes, which its u16 field must hold: a longer label is refused (as a format's is)
// rather than cut.
bool LabelLength(const char* label, uint16_t* length) {
    size_t bytes = label ? std::strlen(label) : 0;
    if (bytes > 0xFFFF) {
        SetLastError(ERROR_LABEL_TOO_LONG);
        return false;
    }
    *length = (uint16_t)bytes;
    return true;
}

// A new volume must reach its caller: when it cannot be cached it is unmounted again (it has no link and
// no user yet) and the caching's error reported; if even that fails, the caller gets the handle, which the
// next refresh of the cache takes in.
uint8_t TakeNewVolume(const MountResult& result, MountResult* out) {
    if (result.NtStatus != 0 || result.ImageStatus != 0) {
        *out = result; // the outcome travels in the record
        return 1;
    }
    BOOL cached;
    {
        LibraryLock lock;
        cached = CacheVolume(result.VolumeHandle);
    }
    if (!cached) {
        DWORD error = GetLastError();
        UnmountRequest unmount{result.VolumeHandle, 1, 0};
        if (SendRequest(IOCTL_MEMV_UNMOUNT, &unmount, sizeof(unmount), nullptr, 0)) {
            SetLastError(error);
            return 0;
        }
    }
    *out = result;
    return 1;
}

uint8_t Mount(const char16_t* path, uint32_t flags, MountResult* result) {
    if (!path || !result || (flags & MEMV_MOUNT_MEMORY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HeapString ntPath;
    if (!NtPathOf(path, ntPath.Out())) return 0;
    size_t pathBytes = ntPath.Bytes();
    if (pathBytes > 0xFFFF - MEMV_TERMINATOR_LENGTH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    RequestBlock request(sizeof(MountImageRequest) + pathBytes + MEMV_TERMINATOR_LENGTH);
    if (!request) return 0;
    MountImageRequest header{flags, (uint16_t)pathBytes};
    std::memcpy(request.Data(), &header, sizeof(header));
    if (pathBytes) std::memcpy(request.Data() + sizeof(header), ntPath.Text(), pathBytes);
    MountResult reply{};
    if (!SendRequest(IOCTL_MEMV_MOUNT_IMAGE, request.Data(), request.Size(), &reply, sizeof(reply))) return 0;
    return TakeNewVolume(reply, result);
}

} // namespace

VOLKIT_API uint8_t VolkitCreateImage(const char16_t* Path, uint8_t Overwrite, uint8_t ImageKind, uint64_t Size,
                                     uint32_t FileSystem, const char* Label) {
    if (!Path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HeapString ntPath;
    if (!NtPathOf(Path, ntPath.Out())) return 0;
    size_t pathBytes = ntPath.Bytes();
    uint16_t labelLength = 0;
    if (!LabelLength(Label, &labelLength)) return 0;
    if (pathBytes > 0xFFFF) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    RequestBlock request(sizeof(CreateImageRequest) + labelLength + pathBytes);
    if (!request) return 0;
    CreateImageRequest header{ImageKind, Size, Overwrite, FileSystem, labelLength, (uint16_t)pathBytes};
    std::memcpy(request.Data(), &header, sizeof(header));
    if (pathBytes) std::memcpy(request.Data() + sizeof(header), ntPath.Text(), pathBytes);
    if (labelLength) std::memcpy(request.Data() + sizeof(header) + pathBytes, Label, labelLength);
    uint32_t status = 0;
    DWORD returned = 0;
    if (!SendRequest(IOCTL_MEMV_CREATE_IMAGE, request.Data(), request.Size(), &status, sizeof(status), &returned))
        return 0;
    if (returned == 0) return 1;
    if (returned != sizeof(status)) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    // An image that was there already was not created, whatever the status's severity says.
    if ((NTSTATUS)status == STATUS_OBJECT_NAME_EXISTS) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    if (NT_SUCCESS((NTSTATUS)status)) return 1;
    SetLastError(RtlNtStatusToDosError((NTSTATUS)status));
    return 0;
}

VOLKIT_API uint8_t VolkitMountImage(const char16_t* Path, uint32_t MountFlags, MountResult* Result) {
    if (MountFlags & (MEMV_MOUNT_MEMORY | MEMV_MOUNT_RAW_IMAGE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Mount(Path, MountFlags, Result);
}

VOLKIT_API uint8_t VolkitMountRawImage(const char16_t* Path, uint32_t MountFlags, MountResult* Result) {
    return Mount(Path, MountFlags | MEMV_MOUNT_RAW_IMAGE, Result);
}

VOLKIT_API uint8_t VolkitCreateMemoryVolumeEx(uint64_t Size, const char16_t* ImagePath, uint32_t MountFlags,
                                              uint32_t NumaNode, uint32_t FileSystem, uint32_t FormatOptions,
                                              const char* Label, MountResult* Result) {
    if (!Result) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HeapString ntPath;
    if (ImagePath && !NtPathOf(ImagePath, ntPath.Out())) return 0;
    size_t pathBytes = ntPath.Bytes();
    uint16_t labelLength = 0;
    if (!LabelLength(Label, &labelLength)) return 0;
    if (pathBytes > 0xFFFF) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    RequestBlock request(sizeof(CreateVolumeRequest) + pathBytes + labelLength + MEMV_TERMINATOR_LENGTH);
    if (!request) return 0;
    CreateVolumeRequest header{
        Size, MountFlags | MEMV_MOUNT_MEMORY, NumaNode, FileSystem, FormatOptions, labelLength, (uint16_t)pathBytes};
    std::memcpy(request.Data(), &header, sizeof(header));
    if (pathBytes) std::memcpy(request.Data() + sizeof(header), ntPath.Text(), pathBytes);
    if (labelLength) std::memcpy(request.Data() + sizeof(header) + pathBytes, Label, labelLength);
    MountResult reply{};
    if (!SendRequest(IOCTL_MEMV_CREATE_MEMORY_VOLUME, request.Data(), request.Size(), &reply, sizeof(reply))) return 0;
    return TakeNewVolume(reply, Result);
}

VOLKIT_API uint8_t VolkitCreateMemoryVolume(uint64_t Size, const char16_t* ImagePath, uint32_t MountFlags,
                                            MountResult* Result) {
    return VolkitCreateMemoryVolumeEx(Size, ImagePath, MountFlags, 0, 0, 0, nullptr, Result);
}
