// What the fuzzer knows of the engine's volumes: which it made, who made them and how, their state as far
// as the fuzzer's own requests tell, and the bytes each should hold.
#pragma once

#include "Random.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace memfuzz {

constexpr uint32_t kSector = 512;

struct ModelVolume {
    uint64_t Handle = 0;
    uint64_t Size = 0;
    std::u16string Device;
    int Creator = -1;
    bool AllUsers = false;
    bool ReadOnly = false;
    bool Removable = false;
    bool Image = false; // backed by an image file rather than RAM
    uint32_t FileSystem = 0;

    // Reads and writes of the volume take Io, so that the bytes below are what the engine holds.
    std::mutex Io;
    std::vector<uint8_t> Bytes;
    std::vector<bool> Known; // per sector: the bytes are known (written, or read once)

    std::atomic<int> Opens{0};            // handles open, or being opened, on the volume device
    std::atomic<int> UnmountsInFlight{0}; // unmount requests under way
    std::atomic<uint64_t> Changes{0};     // unmount attempts so far: a request spanning one is not strict
    std::atomic<bool> Unmounted{false};   // an unmount succeeded
    std::atomic<uint32_t> Properties{0};
    std::string UnmountedBy; // the unmount that succeeded, for the report
    // A lock or dismount was sent to the file system on the volume: its opens may be refused and its
    // handles may answer STATUS_VOLUME_DISMOUNTED from then on.
    std::atomic<bool> FileSystemTouched{false};

    // Live: no unmount succeeded or is under way. A request that saw it live before and after, with no
    // change between, knows the volume was in service all along.
    bool Live() const { return !Unmounted && UnmountsInFlight == 0; }
};

using VolumePtr = std::shared_ptr<ModelVolume>;

class VolumeModel {
public:
    // A volume's handle is its record's address in a form of the engine's: a volume made where a destroyed
    // one was gets that one's handle. Adds the volume and drops the earlier one of its handle, which it
    // returns (null when there was none).
    VolumePtr Add(const VolumePtr& volume);
    // A volume of the model, or null when there is none; a live one when liveOnly.
    VolumePtr Pick(Random& random, bool liveOnly);
    std::vector<VolumePtr> All();
    size_t LiveCount();
    // Drops the volumes whose unmount succeeded (after a checkpoint found them gone); returns them.
    std::vector<VolumePtr> TakeUnmounted();

private:
    std::mutex m_Lock;
    std::vector<VolumePtr> m_Volumes;
};

} // namespace memfuzz
