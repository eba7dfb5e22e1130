// Folders on NTFS through libntfs-3g (NtfsLibrary): its reads and writes are ordinary requests to the
// volume's disk; the library mounts the volume on the first folder request and keeps it until a flush, a
// lock or a dismount writes it out and unmounts it.
#include "NtfsLibrary.h"
#include "VolumeFolders.h"

#include <nt/file.h>

#include <cerrno>

namespace ntos {
namespace {

NTSTATUS StatusOf(int error) {
    switch (error) {
    case 0: return STATUS_SUCCESS;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ENOSPC: return STATUS_DISK_FULL;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case EROFS: return STATUS_MEDIA_WRITE_PROTECTED;
    case EINVAL:
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    default: return STATUS_DISK_CORRUPT_ERROR;
    }
}

FolderFacts FactsOf(const ntfs::Node& node) {
    FolderFacts facts;
    facts.Directory = node.Directory;
    facts.Attributes = node.Attributes;
    if (node.Directory) facts.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!facts.Attributes) facts.Attributes = FILE_ATTRIBUTE_NORMAL;
    facts.CreationTime.QuadPart = node.CreationTime;
    facts.LastAccessTime.QuadPart = node.LastAccessTime;
    facts.LastWriteTime.QuadPart = node.LastWriteTime;
    facts.ChangeTime.QuadPart = node.ChangeTime;
    facts.EndOfFile = node.Size;
    facts.AllocationSize = node.Allocated;
    return facts;
}

class NtfsFolders final : public VolumeFolders {
public:
    NtfsFolders(DiskAccess disk, const BootSectorFacts& facts)
        : facts_(facts), disk_(disk), volume_(Io(disk), folders::SameName) {}

    NTSTATUS Find(const FolderPath& path, FolderFacts* facts) override {
        ntfs::Node node;
        NTSTATUS status = StatusOf(Ready() ? volume_.Find(path, &node) : EIO);
        if (NT_SUCCESS(status)) *facts = FactsOf(node);
        return status;
    }

    NTSTATUS CreateFolder(const FolderPath& path, FolderFacts* facts) override {
        ntfs::Node node;
        NTSTATUS status = StatusOf(Ready() ? volume_.CreateFolder(path, &node) : EIO);
        if (NT_SUCCESS(status)) *facts = FactsOf(node);
        return status;
    }

    NTSTATUS SetCompression(const FolderPath& path, bool compressed) override {
        // NTFS compresses only with clusters of 4 KiB at most.
        if ((ULONGLONG)facts_.BytesPerSector * facts_.SectorsPerCluster > 4096) return STATUS_INVALID_DEVICE_REQUEST;
        return StatusOf(Ready() ? volume_.SetCompressed(path, compressed) : EIO);
    }

    NTSTATUS Flush() override { return volume_.Unmount() ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS; }

    void Abandon() override {
        volume_.Io().Gone = true;
        volume_.Unmount();
        volume_.Io().Gone = false;
    }

private:
    static ntfs::Disk Io(DiskAccess disk) {
        ntfs::Disk io;
        io.SectorSize = disk.SectorSize();
        io.Transfer = [disk](uint64_t offset, void* buffer, size_t length, bool write) {
            NTSTATUS status = write ? disk.Write(offset, buffer, length) : disk.Read(offset, buffer, length);
            return NT_SUCCESS(status) ? 0 : status == STATUS_MEDIA_WRITE_PROTECTED ? EROFS : EIO;
        };
        return io;
    }

    // The disk's own length, asked once: the backup boot sector lies past the volume's last cluster.
    bool Ready() {
        if (!volume_.Io().Length) {
            volume_.Io().Length = disk_.Length();
            if (!volume_.Io().Length)
                volume_.Io().Length =
                    ((ULONGLONG)facts_.TotalClusters * facts_.SectorsPerCluster + 1) * facts_.BytesPerSector;
        }
        return true;
    }

    BootSectorFacts facts_;
    DiskAccess disk_;
    ntfs::Volume volume_;
};

} // namespace

std::unique_ptr<VolumeFolders> MakeNtfsFolders(DiskAccess disk, const BootSectorFacts& facts) {
    return std::make_unique<NtfsFolders>(disk, facts);
}

} // namespace ntos
