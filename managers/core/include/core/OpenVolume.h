// The volumes the engine holds now, as plain objects.
#pragma once

#include "core/UserVolume.h"

#include <Volkit.h>

#include <memory>
#include <string>
#include <vector>

enum TOpenVolumeFilter : uint8_t { ovfAll = 0, ovfMemoryVolumes = 1, ovfImageVolumes = 2 };

class TOpenVolume : public TDismountable, public IEngineVolume {
public:
    // "Querying volume information failed" when the library cannot read the volume.
    explicit TOpenVolume(uint64_t Handle);

    VolumeInformation Info{};

    void Unmount(bool Force) override;
    std::string GetRootPath() const override { return std::string(1, GetLetter()) + ":\\"; }
    bool IsMounted() const override { return true; }
    uint64_t GetHandle() const override { return Info.VolumeHandle; }
    std::string GetImageFilePath() const;
    bool IsMemoryVolume() const { return (Info.Flags & VOLUME_FLAG_MEMORY) != 0; }
    // The letter as last set; it is in force only while the volume is linked.
    char GetLetter() const { return (char)Info.DriveLetter; }
    bool HasLetter() const { return GetLetter() != 0 && (Info.Flags & VOLUME_FLAG_LINKED) != 0; }
};

class TOpenVolumeList {
public:
    explicit TOpenVolumeList(TOpenVolumeFilter Filter) : Filter(Filter) { Load(); }

    TOpenVolumeFilter Filter;

    size_t Count() const { return m_Items.size(); }
    TOpenVolume& GetItem(size_t Index) const { return *m_Items.at(Index); }
    void Refresh() {
        m_Items.clear();
        Load();
    }

private:
    void Load();

    std::vector<std::unique_ptr<TOpenVolume>> m_Items;
};
