// The records of the engine's create and mount requests with their variable parts, as programs build them.
#pragma once

#include <wdm.h>

#include "EngineProtocol.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace engineclient {

// The bytes of a fixed record, and bytes appended to a request.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}
void Append(std::vector<uint8_t>& bytes, const void* data, size_t length);

// A volume of IOCTL_MEMV_CREATE_MEMORY_VOLUME.
struct VolumeRequest {
    uint64_t Size = 0;
    uint32_t MountFlags = MEMV_MOUNT_MEMORY;
    uint32_t FileSystem = FILE_SYSTEM_NONE; // a FILE_SYSTEM_* code
    uint32_t ClusterSize = 0; // 0: the formatter's default (or what FileSystem carries); else a power of two
    std::string Label;
    std::u16string ImagePath;
    uint32_t FormatOptions = 0;
    uint32_t Node = 0;
};

// The FileSystem word of the request: the code, with log2 of the cluster size above it.
uint32_t FileSystemWord(const VolumeRequest& request);
// The record, the image path, the label and the two terminating zero bytes.
std::vector<uint8_t> CreateVolumeInput(const VolumeRequest& request);

// An image file of IOCTL_MEMV_CREATE_IMAGE.
struct ImageRequest {
    uint8_t Kind = IMAGE_KIND_VOLUME;
    uint64_t Size = 0;
    bool Overwrite = false;
    uint32_t FileSystem = FILE_SYSTEM_NONE;
    std::string Label;
};

// The record, the path and the label.
std::vector<uint8_t> CreateImageInput(const ImageRequest& request, const std::u16string& path);
// IOCTL_MEMV_MOUNT_IMAGE: the record, the path and the two terminating zero bytes.
std::vector<uint8_t> MountImageInput(uint32_t mountFlags, const std::u16string& path);
// IOCTL_MEMV_SAVE_IMAGE: the record, the path (none: the volume's own image) and the two terminating zero bytes.
std::vector<uint8_t> SaveImageInput(uint64_t volume, uint32_t saveFlags, const std::u16string& path = {});

// IOCTL_MEMV_FORMAT_VOLUME: the record and the label.
std::vector<uint8_t> FormatVolumeInput(uint64_t volume, uint32_t fileSystem, uint32_t formatOptions,
                                       const std::string& label, uint32_t partition = MEMV_ALL_PARTITIONS);

} // namespace engineclient
