// The disk file systems' queries: a volume's sizes, free space (the folders' count, or read from the disk),
// device, attributes and label; a folder's facts, read again from the disk.
#include "DiskVolume.h"
#include "VolumeLabel.h"

#include <algorithm>
#include <cstring>

namespace ntos {
namespace diskfs {
namespace {

// Reads through the top of the disk's stack as it was at mount (Target), not through the volume
// device; the length is narrowed to size_t for DiskAccess.
NTSTATUS ReadRange(PDEVICE_OBJECT target, ULONGLONG offset, ULONGLONG length, std::vector<uint8_t>* out) {
    return DiskAccess(target).Read(offset, (size_t)length, out);
}

// Declared ahead because FreeClusters, below, falls back on it.
ULONGLONG CountFreeClusters(MountedVolume* v);

// Free clusters: the count the folders keep, while nothing else has written the disk; else counted on it.
ULONGLONG FreeClusters(MountedVolume* v) {
    // WrittenBelow is tested once without FolderLock to skip the lock cheaply, and again under it,
    // since a write may set it in between. While FoldersLocked is set, the locker may be rewriting
    // the volume, so the folders' count is not trusted. A false from the folders' own count also
    // falls through to counting on the disk.
    if (v->Folders && !v->WrittenBelow) {
        std::lock_guard<std::mutex> guard(v->FolderLock);
        ULONGLONG free;
        if (!v->FoldersLocked && !v->WrittenBelow && v->Folders->FreeClusters(&free)) return free;
    }
    return CountFreeClusters(v);
}

// Free clusters, read from the disk: the first FAT, or exFAT's allocation bitmap (found in the root
// directory's first cluster), NTFS's $Bitmap (MFT record 6).
ULONGLONG CountFreeClusters(MountedVolume* v) {
    const BootSectorFacts& f = v->Facts;
    std::vector<uint8_t> data;
    switch (f.Kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
    case FileSystemKind::Fat32: {
        // Bits per FAT entry, chosen by the kind the boot sector gave.
        ULONG bits = f.Kind == FileSystemKind::Fat12 ? 12 : f.Kind == FileSystemKind::Fat16 ? 16 : 32;
        // Entries 0 and 1 are reserved, so TotalClusters + 2 entries are read, rounded up to whole
        // bytes and capped at the FAT's size. For example, FAT12 with 1000 clusters needs (1002 *
        // 12 + 7) / 8 = 1503 bytes.
        ULONGLONG bytes = std::min<ULONGLONG>(f.FatBytes, ((f.TotalClusters + 2) * bits + 7) / 8);
        // A failed read reports no free clusters rather than an error, here and in every case
        // below.
        if (!NT_SUCCESS(ReadRange(v->Target, f.FatOffset, bytes, &data))) return 0;
        return CountFreeFatEntries(data.data(), data.size(), bits, f.TotalClusters);
    }
    case FileSystemKind::ExFat: {
        ULONGLONG cluster = (ULONGLONG)f.BytesPerSector * f.SectorsPerCluster;
        // The cluster heap starts at cluster 2. For example, with a heap at 0x100000 and 4096-byte
        // clusters, cluster 5 lies at 0x100000 + 3 * 4096 = 0x103000.
        auto clusterOffset = [&](ULONG n) { return f.ClusterHeapOffset + (ULONGLONG)(n - 2) * cluster; };
        // Cluster numbers below 2 are not in the heap, so they end the count at 0 before
        // clusterOffset is reached.
        if (f.RootDirectoryCluster < 2 ||
            !NT_SUCCESS(ReadRange(v->Target, clusterOffset(f.RootDirectoryCluster), cluster, &data)))
            return 0;
        // Only the root directory's first cluster is scanned, in 32-byte entries; an entry type of
        // 0 ends the directory.
        for (size_t at = 0; at + 32 <= data.size(); at += 32) {
            if (data[at] == 0) break;
            if (data[at] != 0x81) continue; // the allocation bitmap's entry
            ULONG first;
            ULONGLONG length;
            // The bitmap's first cluster and its length in bytes are copied out of the entry with
            // memcpy, in host byte order, since they need not be aligned.
            std::memcpy(&first, &data[at + 20], 4);
            std::memcpy(&length, &data[at + 24], 8);
            std::vector<uint8_t> bitmap;
            if (first < 2 || !NT_SUCCESS(ReadRange(v->Target, clusterOffset(first), length, &bitmap))) return 0;
            return CountFreeBitmapClusters(bitmap.data(), bitmap.size(), f.TotalClusters);
        }
        // No bitmap entry was found in the first cluster.
        return 0;
    }
    case FileSystemKind::Ntfs: {
        ULONGLONG cluster = (ULONGLONG)f.BytesPerSector * f.SectorsPerCluster;
        std::vector<ClusterRun> runs;
        // A record size of 0 means the boot sector gave no MFT; otherwise record 6 is read and
        // parsed into cluster runs.
        if (!f.MftRecordSize ||
            !NT_SUCCESS(ReadRange(v->Target, f.MftOffset + 6ull * f.MftRecordSize, f.MftRecordSize, &data)) ||
            !ReadNtfsDataRuns(data.data(), data.size(), f.BytesPerSector, &runs)) {
            return 0;
        }
        std::vector<uint8_t> bitmap, piece;
        // One bit per cluster, rounded up: 1,000,001 clusters need 125,001 bytes.
        ULONGLONG needed = (f.TotalClusters + 7) / 8;
        for (const ClusterRun& run : runs) {
            if (bitmap.size() >= needed) break;
            // Each run is read only as far as the bitmap still needs. For example, with 4096-byte
            // clusters, a 10-cluster run when 2000 bytes remain reads 2000 bytes. If the runs end
            // first, the shorter bitmap is counted as it is.
            ULONGLONG bytes = std::min(run.Count * cluster, needed - bitmap.size());
            if (!NT_SUCCESS(ReadRange(v->Target, run.First * cluster, bytes, &piece))) return 0;
            bitmap.insert(bitmap.end(), piece.begin(), piece.end());
        }
        return CountFreeBitmapClusters(bitmap.data(), bitmap.size(), f.TotalClusters);
    }
    default: return 0;
    }
}

} // namespace

// The facts of a folder open, read again from the disk.
NTSTATUS FindOpened(MountedVolume* v, const VolumeOpen* open, FolderFacts* facts) {
    // The pass makes a dismount wait for this read, or refuses the read once a dismount has begun.
    DiskPass pass(v);
    if (!pass.Entered()) return STATUS_VOLUME_DISMOUNTED;
    std::lock_guard<std::mutex> guard(v->FolderLock);
    if (v->FoldersLocked) return STATUS_ACCESS_DENIED;
    NTSTATUS status = v->Folders->Find(open->Path, facts);
    // Any failure to find the path becomes STATUS_FILE_INVALID.
    return NT_SUCCESS(status) ? status : STATUS_FILE_INVALID; // gone from under its open
}

NTSTATUS QueryInformation(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    auto* open = static_cast<VolumeOpen*>(stack->FileObject->FsContext2);
    // Only folder opens are answered here; an open of the volume itself gets
    // STATUS_INVALID_PARAMETER.
    if (!open || !open->Folder) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    FolderFacts facts;
    NTSTATUS status = FindOpened(v, open, &facts);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    ULONG length = stack->Parameters.QueryFile.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    // Copies a fixed-size record only when the whole record fits; otherwise nothing is written and
    // the status is STATUS_INFO_LENGTH_MISMATCH.
    auto fixed = [&](const auto& record) {
        if (length < sizeof(record)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(record));
    };
    LARGE_INTEGER allocation, end;
    allocation.QuadPart = (LONGLONG)facts.AllocationSize;
    end.QuadPart = (LONGLONG)facts.EndOfFile;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation:
        return fixed(FILE_BASIC_INFORMATION{facts.CreationTime, facts.LastAccessTime, facts.LastWriteTime,
                                            facts.ChangeTime, facts.Attributes});
    // A folder reports one link and no pending delete.
    case FileStandardInformation: return fixed(FILE_STANDARD_INFORMATION{allocation, end, 1, FALSE, facts.Directory});
    case FileAttributeTagInformation: return fixed(FILE_ATTRIBUTE_TAG_INFORMATION{facts.Attributes, 0});
    case FileNetworkOpenInformation:
        return fixed(FILE_NETWORK_OPEN_INFORMATION{facts.CreationTime, facts.LastAccessTime, facts.LastWriteTime,
                                                   facts.ChangeTime, allocation, end, facts.Attributes});
    default: return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
}

// The pass is held for the whole query, so a dismount waits until the free count and the label
// have been read from the disk.
NTSTATUS QueryVolume(MountedVolume* v, PIRP irp, PIO_STACK_LOCATION stack) {
    // Sizes and free space are read from the disk.
    DiskPass pass(v);
    if (!pass.Entered()) return CompleteIrp(irp, STATUS_VOLUME_DISMOUNTED);
    ULONG length = stack->Parameters.QueryVolume.Length;
    PVOID out = irp->AssociatedIrp.SystemBuffer;
    const BootSectorFacts& f = v->Facts;
    auto fixed = [&](const auto& record) {
        if (length < sizeof(record)) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::memcpy(out, &record, sizeof(record));
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(record));
    };
    // Allocation units: clusters of the file system; RAW counts sectors of the whole disk.
    ULONG bytesPerSector = f.BytesPerSector ? f.BytesPerSector : SectorSizeOf(v->Target);
    // RAW has no boot sector facts, so each of its units is one sector.
    ULONG sectorsPerUnit = f.SectorsPerCluster ? f.SectorsPerCluster : 1;
    // For RAW the total is the disk's length in sectors, for example 1 GiB over 512-byte sectors
    // gives 2,097,152 units, and the free count is always 0.
    auto units = [&](ULONGLONG* total, ULONGLONG* free) {
        *total = v->Traits == kRaw ? DiskAccess(v->Target).Length() / bytesPerSector : f.TotalClusters;
        *free = v->Traits == kRaw ? 0 : FreeClusters(v);
    };
    switch (stack->Parameters.QueryVolume.FsInformationClass) {
    case FileFsSizeInformation: {
        FILE_FS_SIZE_INFORMATION s{};
        ULONGLONG total, free;
        units(&total, &free);
        s.TotalAllocationUnits.QuadPart = (LONGLONG)total;
        s.AvailableAllocationUnits.QuadPart = (LONGLONG)free;
        s.SectorsPerAllocationUnit = sectorsPerUnit;
        s.BytesPerSector = bytesPerSector;
        return fixed(s);
    }
    case FileFsFullSizeInformation: {
        FILE_FS_FULL_SIZE_INFORMATION s{};
        ULONGLONG total, free;
        units(&total, &free);
        s.TotalAllocationUnits.QuadPart = (LONGLONG)total;
        // Free space is reported the same for the caller and in total.
        s.CallerAvailableAllocationUnits.QuadPart = s.ActualAvailableAllocationUnits.QuadPart = (LONGLONG)free;
        s.SectorsPerAllocationUnit = sectorsPerUnit;
        s.BytesPerSector = bytesPerSector;
        return fixed(s);
    }
    case FileFsDeviceInformation:
        // The type is always FILE_DEVICE_DISK; the characteristics are the disk's own, with the
        // mounted flag added.
        return fixed(FILE_FS_DEVICE_INFORMATION{FILE_DEVICE_DISK, v->Disk->Characteristics | FILE_DEVICE_IS_MOUNTED});
    case FileFsAttributeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        if (length < header) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        auto* a = static_cast<PFILE_FS_ATTRIBUTE_INFORMATION>(out);
        a->FileSystemAttributes = v->Traits->Attributes;
        // RAW reports no name length limit (0) and the Unknown kind's file system name.
        a->MaximumComponentNameLength = v->Traits == kRaw ? 0 : 255;
        std::u16string name = FileSystemName(v->Traits == kRaw ? FileSystemKind::Unknown : f.Kind);
        // The name is cut to fit the buffer. For example, an 8-byte name with only 6 bytes after
        // the header copies 6 bytes and returns STATUS_BUFFER_OVERFLOW with header + 6 bytes.
        ULONG bytes = (ULONG)(name.size() * sizeof(WCHAR)), copied = std::min(bytes, length - header);
        a->FileSystemNameLength = copied;
        std::memcpy(a->FileSystemName, name.data(), copied);
        return CompleteIrp(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    }
    case FileFsVolumeInformation: {
        constexpr ULONG header = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        if (length < header) return CompleteIrp(irp, STATUS_INFO_LENGTH_MISMATCH);
        std::u16string label;
        // The label is read from the disk at each query; a failure ends the query with that
        // status.
        NTSTATUS status = ReadVolumeLabel(DiskAccess(v->Target), f, &label);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
        auto* info = static_cast<PFILE_FS_VOLUME_INFORMATION>(out);
        // The header is zeroed first, so fields not set below, such as the creation time, report
        // 0.
        std::memset(info, 0, header);
        info->VolumeSerialNumber = f.SerialNumber;
        // Only NTFS reports support for objects.
        info->SupportsObjects = v->Facts.Kind == FileSystemKind::Ntfs;
        ULONG bytes = (ULONG)(label.size() * sizeof(WCHAR)), copied = std::min(bytes, length - header);
        info->VolumeLabelLength = copied;
        std::memcpy(info->VolumeLabel, label.data(), copied);
        return CompleteIrp(irp, copied < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, header + copied);
    }
    // Any other information class is refused with STATUS_INVALID_INFO_CLASS.
    default: return CompleteIrp(irp, STATUS_INVALID_INFO_CLASS);
    }
}

} // namespace diskfs
} // namespace ntos
