// Geometry of a FAT volume in a byte range: where the FATs, the root directory and the clusters go.
#pragma once

#include <wdm.h>

struct FatLayout {
    ULONG SectorSize;
    ULONG SectorsPerCluster;
    ULONG TotalSectors;
    ULONG ReservedSectors;
    ULONG FatCount;
    ULONG FatSectors;           // sectors of one FAT
    ULONG RootDirectorySectors; // FAT12/16 only; FAT32 keeps its root directory in cluster 2
    ULONG ClusterCount;         // clusters of the data area, numbered from 2
    ULONG FatBits;              // 12, 16 or 32
};

// Cluster counts every reader agrees on. Readers tell FAT12 from FAT16 by the count alone, and their
// limits differ by a few clusters: FAT12 below 4084, 4085 or 4087, FAT16 below 65524 or 65525. The
// formatter stays clear of every disputed count. FAT32 cluster numbers stay below 0x0FFFFFF7 (the
// bad-cluster mark).
#define FAT12_MAX_CLUSTERS 4083u
#define FAT16_MIN_CLUSTERS 4087u
#define FAT16_MAX_CLUSTERS 65523u
#define FAT32_MIN_CLUSTERS 65536u
#define FAT32_MAX_CLUSTERS 0x0FFFFFF5u

// FAT12/16 (one FAT, one reserved sector, 512 root entries): FAT12 while the clusters fit, else FAT16.
// Each FAT holds an entry for every cluster. ClusterSize 0 selects the default.
NTSTATUS ComputeFat16Layout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, FatLayout* Layout);

// FAT32 (two FATs, 32 reserved sectors).
NTSTATUS ComputeFat32Layout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, FatLayout* Layout);
