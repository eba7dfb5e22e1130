/*
 * Builds a boot disk from one of the engine's stored records. The record's packed words are split
 * into the disk's fields, and the texts the library allocates are converted and then freed. What
 * the disk's own fields do not model is kept in Stored. The new disk is then attached to a live
 * engine volume on its letter, if there is one.
 */
#include "core/BootVolume.h"

#include "core/Text.h"

#include <Volkit.h>

namespace {

// A stored label is in the system's ANSI code page; the disk's field holds UTF-8.
std::string TakeLabel(char* block) {
    std::string text = AnsiToUtf8(block ? block : "");
    // The block is handed back to the library only after its text has been copied out.
    VolkitFree(reinterpret_cast<void**>(&block));
    return text;
}

std::string TakePath(char16_t* block) {
    std::string text = block ? Utf16ToUtf8(block) : "";
    VolkitFree(reinterpret_cast<void**>(&block));
    return text;
}

} // namespace

std::unique_ptr<TBootVolume> TBootVolume::CreateFromDefinition(AutoVolumeRecord* Record) {
    auto volume = std::make_unique<TBootVolume>();
    // The file-system word packs the code in its low bits and log2 of the cluster size above
    // FILE_SYSTEM_CLUSTER_SHIFT, as FileSystemWord builds it: a shift of 12 gives 4096 bytes, and
    // 0 keeps the default. A code past fsExFAT is read as RAW.
    uint32_t code = Record->FileSystem & FILE_SYSTEM_CODE_MASK;
    volume->FileSystem = code <= fsExFAT ? (TFileSystem)code : fsRAW;
    uint32_t shift = Record->FileSystem >> FILE_SYSTEM_CLUSTER_SHIFT;
    // A corrupt record's shift beyond 31 names no cluster size: the formatter's default.
    if (shift != 0 && shift < 32) volume->ClusterSize = 1u << shift;
    volume->SaveToImage = (Record->Properties & VOLUME_PROPERTY_SAVE_ON_SHUTDOWN) != 0;
    volume->Letter = (char)Record->DriveLetter;
    volume->Size = (int64_t)Record->VolumeSize;
    volume->ImageFile = TakePath(VolkitGetAutoVolumeImagePath(Record));
    volume->VolumeLabel = TakeLabel(VolkitGetAutoVolumeLabel(Record));
    char16_t** folders = nullptr;
    uint32_t count = 0;
    if (VolkitGetInitialFolders(Record, &folders, &count) && folders) {
        for (uint32_t i = 0; i < count; i++) {
            std::u16string entry = folders[i] ? folders[i] : u"";
            // Each stored folder has its first character dropped, which makes it relative to the
            // root; a null or empty entry stays empty.
            volume->Folders.push_back(Utf16ToUtf8(entry.empty() ? entry : entry.substr(1)));
        }
        VolkitFree(reinterpret_cast<void**>(&folders));
    }
    uint32_t flags = Record->MountFlags;
    volume->Compressed = (flags & MEMV_MOUNT_COMPRESS) != 0;
    volume->Removable = (flags & MEMV_MOUNT_REMOVABLE) != 0;
    volume->AutoMount = (flags & MEMV_MOUNT_AUTO_DISABLED) == 0;
    volume->HddEmulation = (flags & MEMV_MOUNT_DISK_MODE) != 0;
    volume->NumaNodeOnly = (flags & MEMV_MOUNT_NUMA_NODE_ONLY) != 0;
    volume->NumaNode = Record->NumaNodeIndex;
    if (Record->AutoflushPeriod != 0) {
        // Seconds become whole minutes, truncating: 90 gives 1. The exact period is kept in
        // Stored.
        volume->FlushMinutes = Record->AutoflushPeriod / 60;
        volume->AutoFlush = true;
    }
    TStoredExtras extras;
    uint8_t letters = Record->AdditionalLetterCount;
    // The count is clamped so that a corrupt record never reads past the fixed array of extra
    // letters.
    if (letters > MEMV_MAX_ADDITIONAL_LETTERS) letters = MEMV_MAX_ADDITIONAL_LETTERS;
    extras.AdditionalLetters.assign(Record->AdditionalLetters, Record->AdditionalLetters + letters);
    extras.MountFlags = flags & kUnmodelledStoredMountFlags;
    // Save-on-shutdown is held by SaveToImage, so it is taken out of the kept properties.
    extras.Properties = Record->Properties & ~(uint32_t)VOLUME_PROPERTY_SAVE_ON_SHUTDOWN;
    extras.AutoflushFlags = Record->AutoflushFlags;
    extras.AutoflushPeriod = Record->AutoflushPeriod;
    extras.FoldersWithImage = !volume->ImageFile.empty() && !volume->Folders.empty();
    volume->Stored = extras;
    volume->Refresh();
    return volume;
}
