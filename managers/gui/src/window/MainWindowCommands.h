#pragma once
// The main window's side of its command line: the commands run the window's own disk operations (wait
// dialogs, the forced-unmount question, "ramdisk.xml" saved after each change), on the window's disks.
//
// While a command works, RunningWork names the disk it works on, so that the engine's events hold an eject
// (or a letter change) until it ends: an eject that comes while the force question is up would otherwise
// unmount, through its own retry, the disk the question is about. OnWorkEnded is called once the outermost
// command's work ended, for the events to run what they held (TEngineEvents::WorkEnded).
#include "WindowCommands.h"

#include <cstdint>
#include <functional>
#include <optional>

class TConfigFile;
class TDiskOperations;
class TUserVolumeList;

class TMainWindowCommands final : public IWindowCommands {
public:
    // CanControl: the window's control rule; during start-up's own command line (its last step) it is to
    // count the window as initialised.
    TMainWindowCommands(TDiskOperations& Operations, TUserVolumeList& Volumes, TConfigFile& Config,
                        std::function<bool()> CanControl);

    bool CanControl() const override;
    size_t VolumeCount() const override;
    TUserVolume& VolumeAt(size_t Index) const override;
    TUserVolume* FindByLetter(const std::string& Text) const override;
    void AddVolume(std::unique_ptr<TUserVolume> Volume) override;
    // A disk still mounted (an add whose last step failed after the mount) is unmounted first, with force:
    // the volume of a disk the list no longer holds would stay in the engine with no one to remove it.
    void RemoveVolume(TUserVolume& Volume) override;
    // The file's "At Logon" and "At Startup" disks are added to the ones there are; none is removed.
    void ImportConfig(const std::string& FileName) override;
    void SaveConfig(uint8_t Parts) override;
    bool MountVolume(TUserVolume& Volume) override;
    bool UnmountVolume(TUserVolume& Volume, bool Delete, bool Force) override;
    void MountAll() override;
    void UnmountAll(bool Force) override;
    void SaveToImage(TUserVolume& Volume) override;

    // Empty while no command works; else the engine handle of the one disk it works on, 0 for several disks
    // or for one not mounted yet.
    std::optional<uint64_t> RunningWork() const;
    std::function<void()> OnWorkEnded;

private:
    template <typename F>
    auto Working(uint64_t Handle, F&& Work);

    TDiskOperations& FOperations;
    TUserVolumeList& FVolumes;
    TConfigFile& FConfig;
    std::function<bool()> FCanControl;
    int FDepth = 0;
    uint64_t FHandle = 0;
};
