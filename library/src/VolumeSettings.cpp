// Requests that change a volume: image saves, properties, the autosave state and the format.
#include "LibraryState.h"

#include <cstring>

VOLKIT_API uint8_t VolkitSaveImageEx(uint64_t VolumeHandle, uint32_t SaveFlags, const char16_t* Path) {
    if (VolumeHandle == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HeapString ntPath;
    // The path is optional: without it ntPath stays empty, pathBytes is 0, and the request is only
    // the header and the terminator's room.
    if (Path && !NtPathOf(Path, ntPath.Out())) return 0;
    size_t pathBytes = ntPath.Bytes();
    // The limit leaves room for the terminator, so the path and its terminator together still fit
    // the request's 16-bit length field.
    if (pathBytes > 0xFFFF - MEMV_TERMINATOR_LENGTH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    RequestBlock request(sizeof(SaveImageRequest) + pathBytes + MEMV_TERMINATOR_LENGTH);
    if (!request) return 0;
    SaveImageRequest header{VolumeHandle, SaveFlags, (uint16_t)pathBytes};
    std::memcpy(request.Data(), &header, sizeof(header));
    if (pathBytes) std::memcpy(request.Data() + sizeof(header), ntPath.Text(), pathBytes);
    return SendRequest(IOCTL_MEMV_SAVE_IMAGE, request.Data(), request.Size(), nullptr, 0) ? 1 : 0;
}

VOLKIT_API uint8_t VolkitSaveImage(uint64_t VolumeHandle, uint32_t SaveFlags) {
    return VolkitSaveImageEx(VolumeHandle, SaveFlags, nullptr);
}

VOLKIT_API uint8_t VolkitSetProperties(uint64_t VolumeHandle, uint32_t SetMask, uint32_t ClearMask) {
    if (VolumeHandle == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With both masks empty nothing is sent and the call succeeds, even for a handle the engine
    // does not know.
    if (SetMask == 0 && ClearMask == 0) return 1;
    PropertiesRequest request{VolumeHandle, SetMask, ClearMask};
    return SendRequest(IOCTL_MEMV_SET_PROPERTIES, &request, sizeof(request), nullptr, 0) ? 1 : 0;
}

VOLKIT_API uint8_t VolkitSetFlushState(uint64_t VolumeHandle, uint32_t AutoflushPeriod, uint32_t AutoflushFlags) {
    if (VolumeHandle == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    AutoflushRequest request{VolumeHandle, AutoflushPeriod, AutoflushFlags};
    return SendRequest(IOCTL_MEMV_SET_FLUSH_STATE, &request, sizeof(request), nullptr, 0) ? 1 : 0;
}

VOLKIT_API uint8_t VolkitFormatVolume(uint64_t VolumeHandle, uint32_t Partition, uint32_t FormatOptions,
                                      uint32_t FileSystem, const char* Label) {
    // Only the code bits of FileSystem are range-checked; the bits outside FILE_SYSTEM_CODE_MASK
    // go to the engine unchecked.
    if (VolumeHandle == 0 || (FileSystem & FILE_SYSTEM_CODE_MASK) > FILE_SYSTEM_MAX_CODE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t labelLength = Label ? std::strlen(Label) : 0;
    if (labelLength > 0xFFFF) {
        SetLastError(ERROR_LABEL_TOO_LONG);
        return 0;
    }
    // The label follows the header with no terminator; the length in the header marks where it
    // ends.
    RequestBlock request(sizeof(FormatRequest) + labelLength);
    if (!request) return 0;
    // Aggregate initialisation fills the fields in FormatRequest's declaration order, which
    // differs from the order of the export's parameters.
    FormatRequest header{FormatOptions, VolumeHandle, FileSystem, (uint16_t)labelLength, Partition};
    std::memcpy(request.Data(), &header, sizeof(header));
    if (labelLength) std::memcpy(request.Data() + sizeof(header), Label, labelLength);
    return SendRequest(IOCTL_MEMV_FORMAT_VOLUME, request.Data(), request.Size(), nullptr, 0) ? 1 : 0;
}
