/*
 * Runs the command line's commands on the window's disk list, configuration and disk operations.
 * Each command that mounts, unmounts, removes or imports runs inside Working, which tracks how
 * deep the work is nested and which disk it is on. RunningWork reads that state, and OnWorkEnded
 * is called when the outermost work has finished. Lookups, adds and SaveConfig go straight to the
 * list or the file and do not count as work.
 */
#include "MainWindowCommands.h"

#include "ConfigFile.h"
#include "DiskOperations.h"

#include "core/UserVolumeList.h"

TMainWindowCommands::TMainWindowCommands(TDiskOperations& Operations, TUserVolumeList& Volumes, TConfigFile& Config,
                                         std::function<bool()> CanControl)
    : FOperations(Operations), FVolumes(Volumes), FConfig(Config), FCanControl(std::move(CanControl)) {}

// The scope's destructor also runs when Work throws, so the depth and handle are put back and
// OnWorkEnded still fires. Example: MountVolume on handle 7 sets FHandle to 7 and depth to 1; when
// it returns, FHandle goes back to 0 and depth reaches 0, which calls OnWorkEnded.
template <typename F>
auto TMainWindowCommands::Working(uint64_t Handle, F&& Work) {
    struct TScope {
        TMainWindowCommands& Commands;
        uint64_t Previous;
        ~TScope() {
            Commands.FHandle = Previous;
            if (--Commands.FDepth == 0 && Commands.OnWorkEnded) Commands.OnWorkEnded();
        }
    } scope{*this, FHandle};
    // Work inside work (none today) stands for both disks: 0.
    FHandle = FDepth++ == 0 ? Handle : 0;
    return Work();
}

// Gives false when no rule was supplied.
bool TMainWindowCommands::CanControl() const { return FCanControl && FCanControl(); }

size_t TMainWindowCommands::VolumeCount() const { return FVolumes.Count(); }

TUserVolume& TMainWindowCommands::VolumeAt(size_t Index) const { return FVolumes.GetItem(Index); }

// HasLetter is checked first, so an unknown letter gives null and never reaches the list's
// FindByLetter.
TUserVolume* TMainWindowCommands::FindByLetter(const std::string& Text) const {
    return FVolumes.HasLetter(Text) ? &FVolumes.FindByLetter(Text) : nullptr;
}

void TMainWindowCommands::AddVolume(std::unique_ptr<TUserVolume> Volume) { FVolumes.Add(std::move(Volume)); }

void TMainWindowCommands::RemoveVolume(TUserVolume& Volume) {
    Working(Volume.GetHandle(), [&] {
        if (Volume.Mounted) Volume.Unmount(true);
        FVolumes.Remove(Volume);
    });
}

// Handle 0, because an import can touch several disks.
void TMainWindowCommands::ImportConfig(const std::string& FileName) {
    Working(0, [&] { FConfig.Import(FileName, {}); });
}

void TMainWindowCommands::SaveConfig(uint8_t Parts) { FConfig.Save(Parts); }

bool TMainWindowCommands::MountVolume(TUserVolume& Volume) {
    return Working(Volume.GetHandle(), [&] { return FOperations.MountVolume(Volume); });
}

bool TMainWindowCommands::UnmountVolume(TUserVolume& Volume, bool Delete, bool Force) {
    return Working(Volume.GetHandle(), [&] { return FOperations.UnmountVolume(Volume, Delete, Force); });
}

void TMainWindowCommands::MountAll() {
    Working(0, [&] { FOperations.MountAll(); });
}

void TMainWindowCommands::UnmountAll(bool Force) {
    Working(0, [&] { FOperations.UnmountAll(Force); });
}

void TMainWindowCommands::SaveToImage(TUserVolume& Volume) {
    Working(Volume.GetHandle(), [&] { FOperations.SaveToImage(Volume); });
}

// FHandle is meaningful only while depth is above zero.
std::optional<uint64_t> TMainWindowCommands::RunningWork() const {
    if (FDepth == 0) return std::nullopt;
    return FHandle;
}
