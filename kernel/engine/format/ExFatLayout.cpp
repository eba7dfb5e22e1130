/*
 * Turns a sector size, an optional cluster size and a range length into the ExFatLayout the exFAT
 * formatter writes by. A zero ClusterSize takes its default from ExFatDefaultClusters. It then
 * sizes the bitmap, the up-case table and the FAT, places the heap right after the FAT and the
 * root directory after the bitmap and up-case chains. A range too small to hold those used
 * clusters is refused.
 */
#include "ExFatLayout.h"

#include "ClusterSizeDefaults.h"
#include "ExFatUpcaseTable.h"
#include "FormatBytes.h"

namespace {

// Ranges run from 1 MiB up to 2^49 bytes, and clusters up to 32 MiB.
constexpr ULONGLONG ExFatSmallestRange = 0x100000ull;
constexpr ULONGLONG ExFatLargestRange = 0x2000000000000ull;
constexpr ULONG ExFatLargestCluster = 32u << 20;

} // namespace

NTSTATUS ComputeExFatLayout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, ExFatLayout* Layout) {
    if (SectorSize == 0 || Layout == nullptr) return STATUS_INVALID_PARAMETER;
    if (Length < ExFatSmallestRange || Length > ExFatLargestRange) return STATUS_INVALID_PARAMETER;
    if (Length % SectorSize != 0) return STATUS_INVALID_PARAMETER;

    // The default path takes its sector-size limits from the exFAT table. An explicit cluster size
    // must be a power-of-two number of sectors.
    if (ClusterSize == 0) {
        ULONG SectorsPerCluster = 0;
        NTSTATUS Status = SelectDefaultSectorsPerCluster(&ExFatDefaultClusters, SectorSize, Length, &SectorsPerCluster);
        if (!NT_SUCCESS(Status)) return Status;
        ClusterSize = SectorsPerCluster * SectorSize;
    } else if (ClusterSize % SectorSize != 0 || !IsPowerOfTwo(ClusterSize / SectorSize) ||
               ClusterSize > ExFatLargestCluster) {
        return STATUS_INVALID_PARAMETER;
    }
    // The boot sector records both sizes as powers of two.
    if (!IsPowerOfTwo(SectorSize) || SectorSize < 512 || SectorSize > 4096) return STATUS_INVALID_PARAMETER;

    ULONGLONG RangeClusters = Length / ClusterSize;
    if (RangeClusters == 0 || RangeClusters >= 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;

    ExFatLayout Result = {};
    Result.SectorSize = SectorSize;
    Result.SectorsPerCluster = ClusterSize / SectorSize;
    Result.ClusterSize = ClusterSize;
    Result.TotalSectors = Length / SectorSize;
    Result.RangeClusters = (ULONG)RangeClusters;
    // Room for a bit per cluster of the range; the bitmap itself has one per cluster of the heap.
    Result.BitmapClusters = (ULONG)((RangeClusters + 7) / 8 / ClusterSize + 1);
    Result.UpcaseClusters = EXFAT_UPCASE_TABLE_BYTES / ClusterSize + 1;
    Result.FatLength = (ULONG)((4 * RangeClusters + 8) / SectorSize + 1);
    Result.ClusterHeapOffset = EXFAT_FAT_OFFSET + Result.FatLength;
    // Clusters count from 2, so with 1 bitmap cluster and 2 up-case clusters the root is cluster 5
    // and UsedClusters is 4.
    Result.RootCluster = Result.BitmapClusters + Result.UpcaseClusters + 2;
    Result.UsedClusters = Result.BitmapClusters + Result.UpcaseClusters + 1;

    ULONGLONG HeapStartInClusters = Result.ClusterHeapOffset / Result.SectorsPerCluster;
    // ClusterCount is the range's clusters minus the whole clusters before the heap, minus one
    // more. It must leave room for every used cluster.
    if (RangeClusters < HeapStartInClusters + 1 + Result.UsedClusters) return STATUS_INVALID_PARAMETER;
    Result.ClusterCount = (ULONG)(RangeClusters - HeapStartInClusters - 1);
    Result.BitmapBytes = (Result.ClusterCount + 7) / 8;

    *Layout = Result;
    return STATUS_SUCCESS;
}
