// Default cluster sizes: for each file system a table of range lengths and the sectors per cluster
// used up to (and including) each length.
#pragma once

#include <wdm.h>

struct DefaultClusterBand {
    ULONGLONG UpToLength; // bytes, inclusive; the last band of a table holds every longer range
    ULONG SectorsPerCluster;
};

struct DefaultClusterTable {
    const DefaultClusterBand* Bands;
    ULONG BandCount;
    ULONG LargestSectorSize; // the default needs a sector size that is a multiple of 512 and at most this
};

extern const DefaultClusterTable Fat16DefaultClusters;
extern const DefaultClusterTable Fat32DefaultClusters;
extern const DefaultClusterTable ExFatDefaultClusters;

// Sectors per cluster for a range of Length bytes with sectors of SectorSize bytes. A sector size above
// the table's largest is STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID; one that is not a multiple of 512 is
// STATUS_DATATYPE_MISALIGNMENT_ERROR.
NTSTATUS SelectDefaultSectorsPerCluster(const DefaultClusterTable* Table, ULONG SectorSize, ULONGLONG Length,
                                        PULONG SectorsPerCluster);
