// Geometry of an exFAT volume in a byte range. The cluster heap begins with the allocation bitmap,
// then the up-case table, then one cluster of root directory.
#pragma once

#include <wdm.h>

#define EXFAT_FAT_OFFSET 128u // sectors

struct ExFatLayout {
    ULONG SectorSize;
    ULONG SectorsPerCluster;
    ULONG ClusterSize;
    ULONGLONG TotalSectors;
    ULONG RangeClusters;  // the range's length in whole clusters
    ULONG BitmapBytes;    // one bit for each cluster of the heap
    ULONG BitmapClusters; // room for one bit for each cluster of the range
    ULONG UpcaseClusters;
    ULONG FatLength;         // sectors
    ULONG ClusterHeapOffset; // sectors
    ULONG ClusterCount;      // clusters of the heap
    ULONG RootCluster;
    ULONG UsedClusters; // bitmap, up-case table and root directory: clusters 2 to UsedClusters + 1
};

// ClusterSize 0 selects the default. Refused with STATUS_INVALID_PARAMETER besides the bad sizes: a
// cluster larger than the range, and a heap too small for the bitmap, up-case table and root directory.
NTSTATUS ComputeExFatLayout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, ExFatLayout* Layout);
