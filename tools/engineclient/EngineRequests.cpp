/*
 * Builds the input buffers of the engine's create, mount, save and format requests. Each buffer
 * starts with a fixed record copied byte for byte by Bytes, and Append then adds the variable
 * parts after it. Path lengths are given in bytes, two per UTF-16 unit, and label lengths in bytes
 * of the narrow string. The create, mount and save inputs end with MEMV_TERMINATOR_LENGTH bytes
 * taken from a literal of zero bytes; the image and format inputs have no such ending.
 */
#include "EngineRequests.h"

namespace engineclient {

void Append(std::vector<uint8_t>& bytes, const void* data, size_t length) {
    bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

// shift ends as the index of the highest set bit of ClusterSize, that is log2 rounded down: 4096
// stops the loop at 12, 6000 also gives 12, and 0 or 1 leave it at 0.
uint32_t FileSystemWord(const VolumeRequest& request) {
    uint32_t shift = 0;
    while (request.ClusterSize >> (shift + 1)) shift++;
    // A zero ClusterSize leaves the bare FileSystem code. Otherwise the shift is ORed in above
    // FILE_SYSTEM_CLUSTER_SHIFT, so NTFS with 4096-byte clusters carries 12 <<
    // FILE_SYSTEM_CLUSTER_SHIFT.
    return request.FileSystem | (request.ClusterSize ? shift << FILE_SYSTEM_CLUSTER_SHIFT : 0);
}

std::vector<uint8_t> CreateVolumeInput(const VolumeRequest& request) {
    // Both lengths are stored in 16 bits, and the path length counts bytes: a 10-character path
    // records 20.
    CreateVolumeRequest record{request.Size,
                               request.MountFlags,
                               request.Node,
                               FileSystemWord(request),
                               request.FormatOptions,
                               (uint16_t)request.Label.size(),
                               (uint16_t)(request.ImagePath.size() * 2)};
    std::vector<uint8_t> bytes = Bytes(record);
    // The path bytes come before the label bytes, although the record lists the label length
    // first.
    Append(bytes, request.ImagePath.data(), request.ImagePath.size() * 2);
    Append(bytes, request.Label.data(), request.Label.size());
    Append(bytes, "\0\0", MEMV_TERMINATOR_LENGTH);
    return bytes;
}

std::vector<uint8_t> CreateImageInput(const ImageRequest& request, const std::u16string& path) {
    CreateImageRequest record{request.Kind,
                              request.Size,
                              (uint8_t)request.Overwrite,
                              request.FileSystem,
                              (uint16_t)request.Label.size(),
                              (uint16_t)(path.size() * 2)};
    std::vector<uint8_t> bytes = Bytes(record);
    Append(bytes, path.data(), path.size() * 2);
    Append(bytes, request.Label.data(), request.Label.size());
    return bytes;
}

std::vector<uint8_t> MountImageInput(uint32_t mountFlags, const std::u16string& path) {
    std::vector<uint8_t> bytes = Bytes(MountImageRequest{mountFlags, (uint16_t)(path.size() * 2)});
    Append(bytes, path.data(), path.size() * 2);
    Append(bytes, "\0\0", MEMV_TERMINATOR_LENGTH);
    return bytes;
}

std::vector<uint8_t> SaveImageInput(uint64_t volume, uint32_t saveFlags, const std::u16string& path) {
    std::vector<uint8_t> bytes = Bytes(SaveImageRequest{volume, saveFlags, (uint16_t)(path.size() * 2)});
    Append(bytes, path.data(), path.size() * 2);
    Append(bytes, "\0\0", MEMV_TERMINATOR_LENGTH);
    return bytes;
}

// The record's field order differs from the parameters: the options come first, then the volume,
// the file system, the label length and the partition.
std::vector<uint8_t> FormatVolumeInput(uint64_t volume, uint32_t fileSystem, uint32_t formatOptions,
                                       const std::string& label, uint32_t partition) {
    std::vector<uint8_t> bytes =
        Bytes(FormatRequest{formatOptions, volume, fileSystem, (uint16_t)label.size(), partition});
    Append(bytes, label.data(), label.size());
    return bytes;
}

} // namespace engineclient
