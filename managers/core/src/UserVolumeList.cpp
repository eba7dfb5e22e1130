/*
 * Owns the disks as unique pointers, tells listeners of each one added or deleted, and keeps boot
 * disks matched with the engine's stored auto-mount records. Adding or updating a boot disk writes
 * its record, and removing it deletes the record by letter. LoadBootVolumes lists the stored
 * records and writes each one back through the same path as an edit. Group operations mount logon
 * disks and save and unmount disks by kind.
 */
#include "core/UserVolumeList.h"

#include "core/OSUtil.h"
#include "core/Text.h"
#include "core/VolumeError.h"

#include <Volkit.h>
#include <windows.h>

#include <stdexcept>

TUserVolume& TUserVolumeList::GetItem(size_t Index) const {
    // Out-of-range indices throw, including any index on an empty list.
    if (Index >= m_Items.size()) throw std::out_of_range("list index out of bounds (" + std::to_string(Index) + ")");
    return *m_Items[Index];
}

int TUserVolumeList::IndexOfLetter(const std::string& Text) const {
    for (size_t i = 0; i < m_Items.size(); i++) {
        // The first match wins, and -1 means none. Empty text throws inside MatchesLetter before
        // any comparison.
        if (m_Items[i]->MatchesLetter(Text)) return (int)i;
    }
    return -1;
}

TUserVolume& TUserVolumeList::FindByLetter(const std::string& Text) const {
    int index = IndexOfLetter(Text);
    if (index < 0) throw std::out_of_range("no disk with the letter " + Text);
    return GetItem((size_t)index);
}

void TUserVolumeList::Add(std::unique_ptr<TUserVolume> Volume) {
    // The record is written before the disk is listed. If the write throws, the disk is not added
    // and is destroyed with its pointer.
    if (auto* boot = dynamic_cast<TBootVolume*>(Volume.get())) SaveBootVolume(*boot);
    m_Items.push_back(std::move(Volume));
    // The notification follows the push, so listeners find the disk in the list.
    Notify(*m_Items.back(), lnAdded);
}

void TUserVolumeList::Remove(TUserVolume& Volume) {
    for (auto it = m_Items.begin(); it != m_Items.end(); ++it) {
        if (it->get() != &Volume) continue;
        // If the record cannot be deleted, the exception leaves the disk listed and unannounced.
        if (Volume.GetKind() == vkBoot) DeleteBootVolume(Volume.ConfiguredLetter());
        Notify(Volume, lnDeleted);
        // Listeners were told while the disk still lived; after the erase, the Volume reference no
        // longer refers to a live object.
        m_Items.erase(it);
        return;
    }
}

// Only the list is emptied, last item first; the engine's boot records stay.
void TUserVolumeList::Clear() {
    while (!m_Items.empty()) {
        Notify(*m_Items.back(), lnDeleted);
        m_Items.pop_back();
    }
}

void TUserVolumeList::UpdateBootVolume(TUserVolume& Volume, char OldLetter) {
    auto* boot = dynamic_cast<TBootVolume*>(&Volume);
    if (!boot) return;
    // The old record goes only when the letter really changed. For example, old 'r' with
    // configured 'R' compares equal after uppercasing and is simply rewritten.
    if (UpperAscii(OldLetter) != boot->ConfiguredLetter()) DeleteBootVolume(OldLetter);
    SaveBootVolume(*boot);
}

void TUserVolumeList::SaveBootVolume(const TBootVolume& Volume) {
    const bool hasImage = !Volume.ImageFile.empty();
    // Stored holds what was read from an existing record, and is absent for a disk made in this
    // program.
    const TBootVolume::TStoredExtras* kept = Volume.Stored ? &*Volume.Stored : nullptr;

    uint32_t flags = MEMV_MOUNT_ALL_USERS | MEMV_MOUNT_MEMORY;
    if (Volume.Compressed) flags |= MEMV_MOUNT_COMPRESS;
    if (Volume.Removable) flags |= MEMV_MOUNT_REMOVABLE;
    if (Volume.HddEmulation) {
        flags |= MEMV_MOUNT_DISK_MODE | MEMV_MOUNT_STRIP_EXTRA_LETTERS | MEMV_MOUNT_DISK_HIDDEN |
                 MEMV_MOUNT_DISK_SILENT_INSTALL;
        if (!hasImage) flags |= MEMV_MOUNT_DISK_INITIALIZE;
    }
    if (Volume.NumaNodeOnly) flags |= MEMV_MOUNT_NUMA_NODE_ONLY;
    if (!Volume.AutoMount) flags |= MEMV_MOUNT_AUTO_DISABLED;
    // Stored flags that these settings do not model are carried over, and only those bits.
    if (kept) flags |= kept->MountFlags & kUnmodelledStoredMountFlags;

    // A stored node survives on systems that cannot use it; the engine judges it at boot.
    uint32_t node = IsWindows8OrLater() || kept ? Volume.NumaNode : 0;
    uint32_t properties = Volume.SaveToImage ? VOLUME_PROPERTY_SAVE_ON_SHUTDOWN : 0;
    // The save-on-shutdown bit always comes from SaveToImage. Every other stored property bit is
    // kept.
    if (kept) properties |= kept->Properties & ~(uint32_t)VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;

    std::string label = MakeVolumeLabel(Volume.FileSystem, Volume.VolumeLabel);
    std::u16string image = Utf8ToUtf16(Volume.ImageFile);
    std::vector<std::u16string> folderTexts;
    // Folders are written only for a disk without an image, or when the stored record already
    // paired folders with an image. "Data" is sent as "\Data".
    if ((!hasImage || (kept && kept->FoldersWithImage)) && !Volume.Folders.empty()) {
        for (const std::string& entry : Volume.Folders) folderTexts.push_back(u"\\" + Utf8ToUtf16(entry));
    }
    // The pointers point into folderTexts, which must stay unchanged until the engine call
    // returns.
    std::vector<const char16_t*> folders;
    for (const std::u16string& text : folderTexts) folders.push_back(text.c_str());

    // A disk without an image gets no flush flags and a zero period.
    uint32_t autoflushFlags = hasImage ? SAVE_FLAG_FLUSH_FILE_SYSTEM | SAVE_FLAG_CHANGED_BLOCKS : 0;
    // For example, AutoFlush with 5 minutes gives 300 seconds.
    uint32_t period = hasImage && Volume.AutoFlush ? Volume.FlushMinutes * 60 : 0;
    if (kept && hasImage) {
        if (kept->AutoflushFlags != 0) autoflushFlags = kept->AutoflushFlags;
        // A period the minutes cannot express (under a minute, or not whole minutes) stays as stored
        // while the minutes are those it was read as.
        if (Volume.AutoFlush && kept->AutoflushPeriod != 0 && Volume.FlushMinutes == kept->AutoflushPeriod / 60) {
            period = kept->AutoflushPeriod;
        }
    }
    const std::vector<uint16_t> noLetters;
    // Extra letters exist only in stored records; a new disk has none and passes a null pointer.
    const std::vector<uint16_t>& letters = kept ? kept->AdditionalLetters : noLetters;

    if (!VolkitAddAutoVolumeEx(
            (uint16_t)(unsigned char)Volume.ConfiguredLetter(), letters.empty() ? nullptr : letters.data(),
            (uint8_t)letters.size(), flags, node, properties, (uint64_t)Volume.Size,
            FileSystemWord(Volume.FileSystem, Volume.ClusterSize), label.c_str(), hasImage ? image.c_str() : nullptr,
            folders.empty() ? nullptr : folders.data(), (uint32_t)folders.size(), autoflushFlags, period)) {
        // Create adds the engine's error code, which LoadBootVolumes checks.
        throw EVolumeError::Create("Error adding/editing boot volume");
    }
}

void TUserVolumeList::DeleteBootVolume(char Letter) {
    if (!VolkitDeleteAutoVolume((uint16_t)(unsigned char)Letter)) {
        throw EVolumeError::CreateFmt("Error deleting boot volume by letter '" + std::string(1, Letter) + "'");
    }
}

void TUserVolumeList::DeleteAllBootVolumes() {
    if (!VolkitDeleteAllAutoVolumes()) throw EVolumeError::Create("Error deleting all boot volumes");
}

void TUserVolumeList::LoadBootVolumes(bool SessionLocal) {
    AutoVolumeRecord* block = nullptr;
    uint32_t count = 0;
    // When the records cannot be read, the list is left as it was and no error is raised.
    if (!VolkitGetAutoVolumes(&block, &count)) return;
    struct BlockOwner {
        AutoVolumeRecord*& Block;
        // The block is freed on every exit from this method, including exceptions from building or
        // saving a disk.
        ~BlockOwner() { VolkitFree(reinterpret_cast<void**>(&Block)); }
    } owner{block};
    AutoVolumeRecord* record = block;
    // Every user may read the records, only administrators store them: once the engine refuses the
    // rewrite, the disks are listed as read.
    bool rewrite = true;
    // The walk ends at count records or at the first null record.
    for (uint32_t i = 0; i < count && record; i++) {
        std::unique_ptr<TBootVolume> volume = TBootVolume::CreateFromDefinition(record);
        volume->SessionLocal = SessionLocal;
        if (rewrite) {
            try {
                SaveBootVolume(*volume);
            } catch (const EVolumeError& error) {
                // Any other error ends the load; the disks already listed stay.
                if (error.ErrorCode != ERROR_ACCESS_DENIED) throw;
                // After the first refusal, no later record is written back.
                rewrite = false;
            }
        }
        m_Items.push_back(std::move(volume));
        Notify(*m_Items.back(), lnAdded);
        // The next record is asked for only when one more is expected.
        if (i + 1 < count) record = VolkitGetNextAutoVolume(record);
    }
}

void TUserVolumeList::MountLogonVolumes() {
    for (const auto& item : m_Items) {
        if (item->GetKind() != vkLogon) continue;
        item->Refresh();
        // The refresh comes first, so a disk already mounted by another user is left to them and
        // not mounted twice.
        if (item->AutoMount && !item->MountedByOtherUser) item->Mount();
    }
}

void TUserVolumeList::UnmountVolumes(TVolumeGroup Which) {
    for (const auto& item : m_Items) {
        // vgAll selects every disk whatever its kind.
        bool selected = (Which == vgLogon && item->GetKind() == vkLogon) ||
                        (Which == vgBoot && item->GetKind() == vkBoot) || Which == vgAll;
        if (!selected || !item->Mounted || item->MountedByOtherUser) continue;
        // Only a disk with an image can be saved: one without would stop the walk.
        if (item->ShouldSaveToImage()) item->SaveImage();
        // The save above comes first because the image can only be written while the disk is
        // mounted. The unmount is forced.
        item->Unmount(true);
    }
}

int TUserVolumeList::MountedLogonCount() const {
    int count = 0;
    for (const auto& item : m_Items) {
        // Disks mounted by another user are not counted.
        if (item->GetKind() == vkLogon && item->Mounted && !item->MountedByOtherUser) count++;
    }
    return count;
}

uint64_t GetAvailableMemory() {
    uint64_t available = 0, total = 0;
    // Only the available amount is returned; a failed query gives 0.
    return VolkitGetMemoryInformation(&available, &total) ? available : 0;
}

// The letter is widened through unsigned char, as elsewhere.
bool IsMemoryVolume(char Letter) { return VolkitIsMemoryVolume((uint16_t)(unsigned char)Letter) != 0; }
