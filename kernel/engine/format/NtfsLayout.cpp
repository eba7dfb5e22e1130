#include "NtfsLayout.h"

#include "FormatBytes.h"

namespace {

constexpr ULONGLONG TiB = 1ull << 40;

// Default cluster sizes by range length, bounds inclusive; the last band holds every longer range.
struct NtfsClusterBand {
    ULONGLONG UpToLength;
    ULONG ClusterSize;
};

const NtfsClusterBand NtfsDefaultClusters[] = {
    {16 * TiB, 4096}, {32 * TiB, 8192}, {64 * TiB, 16384}, {128 * TiB, 32768}, {~0ull, 65536},
};

ULONG DefaultClusterSize(ULONGLONG Length) {
    ULONG Band = 0;
    while (Band + 1 < ARRAYSIZE(NtfsDefaultClusters) && Length > NtfsDefaultClusters[Band].UpToLength) Band++;
    return NtfsDefaultClusters[Band].ClusterSize;
}

ULONGLONG CeilDivide(ULONGLONG Value, ULONGLONG Divisor) { return (Value + Divisor - 1) / Divisor; }

NTSTATUS CheckLabel(PCSTR Label) {
    if (Label == nullptr) return STATUS_SUCCESS;
    for (ULONG Count = 0; Label[Count] != ANSI_NULL; Count++) {
        if (Count + 1 > NTFS_LARGEST_LABEL_CHARACTERS) return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// $LogFile: 1/256 of the range, at least 2 MiB and at most 64 MiB, in whole clusters.
ULONGLONG LogFileClusters(ULONGLONG Length, ULONG ClusterSize) {
    ULONGLONG Clusters = (Length / 256) / ClusterSize;
    if (Clusters * ClusterSize < NTFS_SMALLEST_LOG_BYTES) Clusters = NTFS_SMALLEST_LOG_BYTES / ClusterSize;
    if (Clusters * ClusterSize > NTFS_LARGEST_LOG_BYTES) Clusters = NTFS_LARGEST_LOG_BYTES / ClusterSize;
    return Clusters;
}

VOID PlaceExtents(NtfsLayout* Layout) {
    ULONG C = Layout->ClusterSize;
    ULONGLONG L = Layout->Length;
    // $MFT's $BITMAP is sized for an MFT of up to an eighth of the volume.
    ULONGLONG MftBitmapWords = CeilDivide(L / 8, C);
    ULONGLONG Counts[NtfsExtentCount] = {};
    Counts[NtfsBootExtent] = 2;
    Counts[NtfsMirrorExtent] = CeilDivide((ULONGLONG)Layout->MirrorRecordCount * NTFS_MFT_RECORD_SIZE, C);
    Counts[NtfsUpcaseExtent] = NTFS_UPCASE_BYTES / C;
    Counts[NtfsRootSecurityExtent] = CeilDivide(8192, C);
    Counts[NtfsRootIndexExtent] = CeilDivide(8192, C);
    Counts[NtfsLogFileExtent] = LogFileClusters(L, C);
    Counts[NtfsSdsExtent] = CeilDivide(0x41000, C);
    Counts[NtfsAttrDefExtent] = CeilDivide(NTFS_ATTRDEF_BYTES, C);
    Counts[NtfsBitmapExtent] = CeilDivide(Layout->VolumeBitmapBytes, C);
    Counts[NtfsMftBitmapExtent] = CeilDivide(((ULONGLONG)C * MftBitmapWords + 1023) / 8192, C);
    Counts[NtfsMftExtent] = CeilDivide(Layout->MftBytes, C);

    ULONGLONG Next = 0;
    for (ULONG Extent = 0; Extent < NtfsExtentCount; Extent++) {
        Layout->Extents[Extent].FirstCluster = Next;
        Layout->Extents[Extent].ClusterCount = Counts[Extent];
        Next += Counts[Extent];
    }
}

} // namespace

NTSTATUS ComputeNtfsLayout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label, NtfsLayout* Layout) {
    if (Layout == nullptr) return STATUS_INVALID_PARAMETER;
    if (SectorSize < 512 || SectorSize > 4096) return STATUS_INVALID_PARAMETER;
    if (ClusterSize != 0 && ClusterSize % SectorSize != 0) return STATUS_INVALID_PARAMETER;
    if (Length < NTFS_SMALLEST_RANGE || Length > NTFS_LARGEST_RANGE) return STATUS_INVALID_PARAMETER;
    if (Length % SectorSize != 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS Status = CheckLabel(Label);
    if (!NT_SUCCESS(Status)) return Status;
    if (ClusterSize == 0) {
        if (SectorSize % 512 != 0) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
        ClusterSize = DefaultClusterSize(Length);
    }
    // Sectors per cluster is one byte in the boot sector, and readers take only powers of two.
    if (!IsPowerOfTwo(SectorSize) || !IsPowerOfTwo(ClusterSize)) return STATUS_INVALID_PARAMETER;
    if (ClusterSize / SectorSize > NTFS_LARGEST_SECTORS_PER_CLUSTER || ClusterSize > NTFS_LARGEST_CLUSTER) {
        return STATUS_INVALID_PARAMETER;
    }

    RtlZeroMemory(Layout, sizeof(*Layout));
    Layout->Length = Length - Length % ClusterSize;
    Layout->RangeLength = Length;
    Layout->SectorSize = (USHORT)SectorSize;
    Layout->SectorsPerCluster = (UCHAR)(ClusterSize / SectorSize);
    Layout->ClusterSize = ClusterSize;
    // The last sector holds the backup boot sector and is not part of the volume.
    ULONGLONG TotalSectors = Layout->Length / SectorSize - 1;
    Layout->VolumeClusters = TotalSectors / Layout->SectorsPerCluster;
    if (Layout->VolumeClusters > NTFS_LARGEST_CLUSTER_COUNT) return STATUS_INVALID_PARAMETER;

    Layout->ClustersPerMftRecord =
        ClusterSize <= NTFS_MFT_RECORD_SIZE ? (CHAR)(NTFS_MFT_RECORD_SIZE / ClusterSize) : (CHAR)-10;
    Layout->ClustersPerIndexBlock =
        ClusterSize <= NTFS_INDEX_BLOCK_SIZE ? (CHAR)(NTFS_INDEX_BLOCK_SIZE / ClusterSize) : (CHAR)-12;

    // One bit per cluster up to the one that holds the last sector, in whole 8-byte words.
    ULONGLONG LastCluster = (Layout->Length - SectorSize) / ClusterSize;
    Layout->VolumeBitmapBytes = (((LastCluster + 7) / 8) + 7) & ~7ull;
    Layout->MftBytes = ClusterSize > NTFS_SMALLEST_MFT_BYTES ? ClusterSize : NTFS_SMALLEST_MFT_BYTES;
    Layout->MftRecordCount = (ULONG)(Layout->MftBytes / NTFS_MFT_RECORD_SIZE);
    // Readers compare a whole cluster of records with the mirror, and never fewer than four.
    ULONG MirrorBytes = ClusterSize > 4096 ? ClusterSize : 4096;
    Layout->MirrorRecordCount = MirrorBytes / NTFS_MFT_RECORD_SIZE;
    Layout->Label = Label != nullptr ? Label : "";
    PlaceExtents(Layout);

    const NtfsExtent* Mft = &Layout->Extents[NtfsMftExtent];
    if (Mft->FirstCluster + Mft->ClusterCount > Layout->VolumeClusters) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}
