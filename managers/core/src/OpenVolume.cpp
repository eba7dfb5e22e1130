/*
 * Wraps the volumes that the Volkit calls report. TOpenVolume reads a handle's information when it
 * is made, and throws EVolumeError when that query fails. TOpenVolumeList::Load lists the handles,
 * builds a volume for each and keeps the ones that Filter allows.
 */
#include "core/OpenVolume.h"

#include "core/Text.h"
#include "core/VolumeError.h"

TOpenVolume::TOpenVolume(uint64_t Handle) {
    if (!VolkitQueryVolumeInformation(Handle, &Info)) throw EVolumeError::Create("Querying volume information failed");
}

void TOpenVolume::Unmount(bool Force) {
    if (!VolkitUnmount(Info.VolumeHandle, Force)) throw EVolumeError::Create("Unmounting volume failed");
}

std::string TOpenVolume::GetImageFilePath() const {
    char16_t* path = nullptr;
    // A failed call or a null path gives an empty string, and nothing needs freeing in that case.
    if (!VolkitGetImageFilePath(Info.VolumeHandle, &path) || !path) return {};
    std::string text = Utf16ToUtf8(path);
    VolkitFree(reinterpret_cast<void**>(&path));
    return text;
}

void TOpenVolumeList::Load() {
    uint32_t count = 0;
    uint64_t* handles = nullptr;
    if (!VolkitGetVolumes(&count, &handles)) throw EVolumeError::Create("Enumerating open volumes failed");
    // Frees the handle array on every exit, including when a TOpenVolume constructor throws
    // partway through the loop.
    struct ArrayOwner {
        uint64_t*& Handles;
        ~ArrayOwner() { VolkitFree(reinterpret_cast<void**>(&Handles)); }
    } owner{handles};
    for (uint32_t i = 0; i < count && handles; i++) {
        auto volume = std::make_unique<TOpenVolume>(handles[i]);
        bool keep = Filter == ovfAll || (Filter == ovfMemoryVolumes && volume->IsMemoryVolume()) ||
                    (Filter == ovfImageVolumes && !volume->IsMemoryVolume());
        // Load only appends, so items from an earlier call stay in m_Items.
        if (keep) m_Items.push_back(std::move(volume));
    }
}
