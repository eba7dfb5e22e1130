// The folders of a mounted disk volume, as the file-system stand-in serves them: finding a path, creating a
// folder, and NTFS's compression. One implementation per on-disk format; each is
// called with the volume's folder lock held, so it needs no locking of its own.
#pragma once

#include "BootSector.h"
#include "DiskAccess.h"

#include <memory>
#include <string>
#include <vector>

namespace ntos {

// Components of a path below the volume's root; empty for the root itself.
using FolderPath = std::vector<std::u16string>;

// What a folder (or a file found on the way) reports to the information queries.
struct FolderFacts {
    bool Directory = false;
    ULONG Attributes = 0; // FILE_ATTRIBUTE_*
    LARGE_INTEGER CreationTime{}, LastAccessTime{}, LastWriteTime{}, ChangeTime{};
    ULONGLONG EndOfFile = 0, AllocationSize = 0;
};

class VolumeFolders {
public:
    virtual ~VolumeFolders() = default;
    // STATUS_OBJECT_PATH_NOT_FOUND when a component before the last is missing or not a folder,
    // STATUS_OBJECT_NAME_NOT_FOUND when only the last one is missing. Names compare without case.
    virtual NTSTATUS Find(const FolderPath& path, FolderFacts* facts) = 0;
    // Creates the last component as an empty folder: its parent exists and the name is not taken.
    virtual NTSTATUS CreateFolder(const FolderPath& path, FolderFacts* facts) = 0;
    // Compression of a folder (new files in it are compressed); only NTFS has it.
    virtual NTSTATUS SetCompression(const FolderPath&, bool) { return STATUS_INVALID_DEVICE_REQUEST; }
    // The free clusters, when the folders keep their count (FAT's, counted once on the disk and then kept as
    // clusters are taken and given back, as Windows' FAT driver keeps it); false when the caller counts them.
    virtual bool FreeClusters(ULONGLONG*) { return false; }
    // Writes out what is held in memory and lets go of it (before a lock, a dismount or a flush ends).
    virtual NTSTATUS Flush() { return STATUS_SUCCESS; }
    // The disk is gone: what is held is dropped without touching it.
    virtual void Abandon() {}
};

std::unique_ptr<VolumeFolders> MakeFatFolders(DiskAccess disk, const BootSectorFacts& facts);
std::unique_ptr<VolumeFolders> MakeExFatFolders(DiskAccess disk, const BootSectorFacts& facts);
std::unique_ptr<VolumeFolders> MakeNtfsFolders(DiskAccess disk, const BootSectorFacts& facts);

// Helpers the formats share.
namespace folders {
// The system time now, and FAT's local date and time fields to and from it.
LARGE_INTEGER Now();
void ToFatTime(LARGE_INTEGER time, bool local, uint16_t* date, uint16_t* clock, uint8_t* hundredths);
LARGE_INTEGER FromFatTime(uint16_t date, uint16_t clock, uint8_t hundredths, bool local);
// Whole names compared without case.
bool SameName(const std::u16string& a, const std::u16string& b);
} // namespace folders

} // namespace ntos
