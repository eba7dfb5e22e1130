// A disk stored in the engine ("At Startup"), created by the engine at every boot. An object built from
// a stored record keeps what the record holds beyond the object's own fields, so that writing it back
// loses nothing of it.
#pragma once

#include "core/UserVolume.h"

#include <EngineProtocol.h>

#include <memory>
#include <optional>
#include <vector>

class TBootVolume : public TUserVolume {
public:
    // What a stored record held that the fields above do not express.
    struct TStoredExtras {
        std::vector<uint16_t> AdditionalLetters;
        uint32_t MountFlags = 0;       // the bits the disk's fields do not set (read-only, image release, ...)
        uint32_t Properties = 0;       // beyond save at shutdown (save at sleep)
        uint32_t AutoflushFlags = 0;   // as stored
        uint32_t AutoflushPeriod = 0;  // in seconds, as stored
        bool FoldersWithImage = false; // folders stored beside an image
    };

    TBootVolume() {
        AutoMount = true;
        FileSystem = fsRAW;
    }
    // The disk of a stored record (the record stays the caller's); finds out whether the engine holds it.
    static std::unique_ptr<TBootVolume> CreateFromDefinition(AutoVolumeRecord* Record);

    TVolumeKind GetKind() const override { return vkBoot; }
    bool GetWipeOnUnmount() const override { return false; }

    std::optional<TStoredExtras> Stored;
};

// The mount bits of a stored record that a boot disk's fields do not express.
constexpr uint32_t kUnmodelledStoredMountFlags =
    MEMV_MOUNT_READ_ONLY | MEMV_MOUNT_RELEASE_IMAGE | MEMV_MOUNT_RAW_IMAGE | MEMV_MOUNT_DISK_SURPRISE_REMOVAL_OK;
