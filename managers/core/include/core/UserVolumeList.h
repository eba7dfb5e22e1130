// The configured disks of a manager: an owning list that reports its changes, stores and deletes the
// engine's records of its boot disks, and mounts and unmounts groups of disks.
#pragma once

#include "core/BootVolume.h"
#include "core/UserVolume.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

enum TVolumeGroup : uint8_t { vgLogon = 0, vgBoot = 1, vgAll = 2 };
enum TListNotification : uint8_t { lnAdded = 0, lnExtracted = 1, lnDeleted = 2 };

// Called before the list's own handling: on lnDeleted the disk is still alive.
using TVolumeListNotifyEvent = std::function<void(TCommonUserVolume& Item, TListNotification Action)>;

class TUserVolumeList {
public:
    TVolumeListNotifyEvent OnNotify;

    size_t Count() const { return m_Items.size(); }
    // std::out_of_range outside the list.
    TUserVolume& GetItem(size_t Index) const;
    int IndexOfLetter(const std::string& Text) const;
    bool HasLetter(const std::string& Text) const { return IndexOfLetter(Text) >= 0; }
    TUserVolume& FindByLetter(const std::string& Text) const;

    // A boot disk's record is stored first; a failure leaves the disk out of the list (and frees it).
    void Add(std::unique_ptr<TUserVolume> Volume);
    // A boot disk's record is deleted first; a failure leaves the disk in the list.
    void Remove(TUserVolume& Volume);
    // Every disk out of the list and freed, each reported as deleted first; stored records are left alone.
    void Clear();
    void UpdateBootVolume(TUserVolume& Volume, char OldLetter);
    static void SaveBootVolume(const TBootVolume& Volume);
    static void DeleteBootVolume(char Letter);
    static void DeleteAllBootVolumes();
    // One boot disk per stored record; an unreadable record set is an empty one. Each record is stored
    // again from its disk where the caller may store records (an administrator).
    void LoadBootVolumes(bool SessionLocal);
    void MountLogonVolumes();
    void UnmountVolumes(TVolumeGroup Which);
    int MountedLogonCount() const;

private:
    void Notify(TCommonUserVolume& Item, TListNotification Action) {
        if (OnNotify) OnNotify(Item, Action);
    }

    std::vector<std::unique_ptr<TUserVolume>> m_Items;
};

// The available physical memory in bytes, 0 when the library cannot tell.
uint64_t GetAvailableMemory();
bool IsMemoryVolume(char Letter);
