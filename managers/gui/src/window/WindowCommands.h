#pragma once
// What the window's command line needs from the main window: its configured disks and its disk operations.
// The main window implements it; the operations behave as the window's own actions do (wait dialogs,
// questions, saving "ramdisk.xml"), and report failures by raising.
#include "core/UserVolume.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IWindowCommands {
public:
    // Whether the user may change anything, as for the window's actions. While start-up runs its own command
    // line (its last step) the window counts as initialised, so that answer is the user's rights alone.
    virtual bool CanControl() const = 0;

    // The configured disks in list order.
    virtual size_t VolumeCount() const = 0;
    virtual TUserVolume& VolumeAt(size_t Index) const = 0;
    // The first disk whose letter equals the first character of Text without regard to case; null when none
    // has it. Text is not empty.
    virtual TUserVolume* FindByLetter(const std::string& Text) const = 0;
    // Adds a new disk to the list; an "At Startup" disk's definition is stored in the engine first, and a
    // failure there leaves it out of the list (and frees it).
    virtual void AddVolume(std::unique_ptr<TUserVolume> Volume) = 0;
    // Takes a disk out of the list and frees it; an "At Startup" disk's stored definition is deleted first.
    virtual void RemoveVolume(TUserVolume& Volume) = 0;

    // Adds the disks of a configuration file to the list, then saves the window's own file.
    virtual void ImportConfig(const std::string& FileName) = 0;
    virtual void SaveConfig(uint8_t Parts) = 0;
    // True when the disk is mounted afterwards.
    virtual bool MountVolume(TUserVolume& Volume) = 0;
    // True when the disk is unmounted (and, with Delete, removed). Force: the first unmount attempt is a
    // forced one, without the question that a volume in use otherwise raises.
    virtual bool UnmountVolume(TUserVolume& Volume, bool Delete, bool Force) = 0;
    virtual void MountAll() = 0;
    virtual void UnmountAll(bool Force) = 0;
    // Saves the disk to its image file, or asks for a file when it has none.
    virtual void SaveToImage(TUserVolume& Volume) = 0;

protected:
    ~IWindowCommands() = default;
};
