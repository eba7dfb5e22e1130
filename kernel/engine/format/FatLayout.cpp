#include "FatLayout.h"

#include "ClusterSizeDefaults.h"
#include "FormatBytes.h"

namespace {

constexpr ULONGLONG Fat16SmallestRange = 1536;
constexpr ULONGLONG Fat16LargestRange = 0x80000000ull;
constexpr ULONGLONG Fat32SmallestRange = 0x2000000ull;
constexpr ULONGLONG Fat32LargestRange = 0x20000000000ull;
constexpr ULONG Fat16RootEntries = 512;
constexpr ULONG FatDirectoryEntrySize = 32;
// A FAT16 range may be up to this many clusters long; the few clusters above the FAT16 maximum that
// such a range has are left unused.
constexpr ULONGLONG Fat16LongestRangeInClusters = 65536;
// The smallest volume: one cluster, which every checker accepts.
constexpr ULONG Fat16MinClusters = 1;

BOOLEAN IsSupportedSectorSize(ULONG SectorSize) {
    return IsPowerOfTwo(SectorSize) && SectorSize >= 512 && SectorSize <= 4096;
}

BOOLEAN IsSupportedSectorsPerCluster(ULONG SectorsPerCluster) {
    return IsPowerOfTwo(SectorsPerCluster) && SectorsPerCluster <= 128;
}

NTSTATUS SelectSectorsPerCluster(const DefaultClusterTable* Defaults, ULONG SectorSize, ULONG ClusterSize,
                                 ULONGLONG Length, PULONG SectorsPerCluster) {
    if (ClusterSize == 0) return SelectDefaultSectorsPerCluster(Defaults, SectorSize, Length, SectorsPerCluster);
    if (ClusterSize % SectorSize != 0) return STATUS_INVALID_PARAMETER;
    *SectorsPerCluster = ClusterSize / SectorSize;
    return STATUS_SUCCESS;
}

// Clusters left in the data area once the system area and one FAT of FatSectors are taken.
ULONGLONG ClustersAfterFat(const FatLayout* Layout, ULONGLONG FatSectors) {
    ULONGLONG SystemSectors =
        (ULONGLONG)Layout->ReservedSectors + Layout->RootDirectorySectors + (ULONGLONG)Layout->FatCount * FatSectors;
    if (SystemSectors >= Layout->TotalSectors) return 0;
    return (Layout->TotalSectors - SystemSectors) / Layout->SectorsPerCluster;
}

// Sectors one FAT needs for the entries of ClusterCount clusters and the two reserved entries.
ULONGLONG FatSectorsFor(const FatLayout* Layout, ULONGLONG ClusterCount) {
    ULONGLONG Bytes = ((ClusterCount + 2) * Layout->FatBits + 7) / 8;
    return (Bytes + Layout->SectorSize - 1) / Layout->SectorSize;
}

BOOLEAN FatHoldsItsClusters(const FatLayout* Layout, ULONGLONG FatSectors) {
    return FatSectorsFor(Layout, ClustersAfterFat(Layout, FatSectors)) <= FatSectors;
}

// The smallest FAT that holds an entry for every cluster left beside it. The FAT that the clusters of a
// one-sector FAT need is always large enough, so the search walks down from there.
VOID FitSmallestFat(FatLayout* Layout) {
    ULONGLONG FatSectors = FatSectorsFor(Layout, ClustersAfterFat(Layout, 1));
    if (FatSectors == 0) FatSectors = 1;
    while (FatSectors > 1 && FatHoldsItsClusters(Layout, FatSectors - 1)) FatSectors--;
    Layout->FatSectors = (ULONG)FatSectors;
    Layout->ClusterCount = (ULONG)ClustersAfterFat(Layout, FatSectors);
}

// Enlarges the one FAT of a FAT12/16 layout until at most MaxClusters clusters are left; a larger FAT
// still holds them all.
VOID LimitClusterCount(FatLayout* Layout, ULONG MaxClusters) {
    if (Layout->ClusterCount <= MaxClusters) return;
    ULONGLONG SystemSectors = (ULONGLONG)Layout->ReservedSectors + Layout->RootDirectorySectors;
    ULONGLONG DataSectors = (ULONGLONG)Layout->TotalSectors - SystemSectors;
    ULONGLONG FatSectors = DataSectors - ((ULONGLONG)MaxClusters + 1) * Layout->SectorsPerCluster + 1;
    Layout->FatSectors = (ULONG)FatSectors;
    Layout->ClusterCount = (ULONG)ClustersAfterFat(Layout, FatSectors);
}

} // namespace

NTSTATUS ComputeFat16Layout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, FatLayout* Layout) {
    if (SectorSize == 0 || Layout == nullptr) return STATUS_INVALID_PARAMETER;
    if (Length < Fat16SmallestRange || Length > Fat16LargestRange) return STATUS_INVALID_PARAMETER;
    if (Length % SectorSize != 0) return STATUS_INVALID_PARAMETER;

    ULONG SectorsPerCluster = 0;
    NTSTATUS Status =
        SelectSectorsPerCluster(&Fat16DefaultClusters, SectorSize, ClusterSize, Length, &SectorsPerCluster);
    if (!NT_SUCCESS(Status)) return Status;
    if (!IsSupportedSectorSize(SectorSize) || !IsSupportedSectorsPerCluster(SectorsPerCluster)) {
        return STATUS_INVALID_PARAMETER;
    }

    FatLayout Candidate = {};
    Candidate.SectorSize = SectorSize;
    Candidate.SectorsPerCluster = SectorsPerCluster;
    Candidate.TotalSectors = (ULONG)(Length / SectorSize);
    Candidate.ReservedSectors = 1;
    Candidate.FatCount = 1;
    Candidate.RootDirectorySectors = (Fat16RootEntries * FatDirectoryEntrySize + SectorSize - 1) / SectorSize;

    Candidate.FatBits = 12;
    FitSmallestFat(&Candidate);
    if (Candidate.ClusterCount > FAT12_MAX_CLUSTERS) {
        FatLayout Fat16 = Candidate;
        Fat16.FatBits = 16;
        FitSmallestFat(&Fat16);
        if (Fat16.ClusterCount >= FAT16_MIN_CLUSTERS) {
            if (Fat16.ClusterCount > FAT16_MAX_CLUSTERS &&
                Length / ((ULONGLONG)SectorSize * SectorsPerCluster) > Fat16LongestRangeInClusters) {
                return STATUS_INVALID_PARAMETER;
            }
            LimitClusterCount(&Fat16, FAT16_MAX_CLUSTERS);
            Candidate = Fat16;
        } else {
            // Between the two types: stay FAT12 and give the few clusters too many to the FAT.
            LimitClusterCount(&Candidate, FAT12_MAX_CLUSTERS);
        }
    }
    if (Candidate.ClusterCount < Fat16MinClusters) return STATUS_INVALID_PARAMETER;
    *Layout = Candidate;
    return STATUS_SUCCESS;
}

NTSTATUS ComputeFat32Layout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, FatLayout* Layout) {
    if (SectorSize == 0 || Layout == nullptr) return STATUS_INVALID_PARAMETER;
    if (ClusterSize != 0 && ClusterSize % SectorSize != 0) return STATUS_INVALID_PARAMETER;
    if (Length < Fat32SmallestRange || Length > Fat32LargestRange) return STATUS_INVALID_PARAMETER;
    if (Length % SectorSize != 0) return STATUS_INVALID_PARAMETER;

    ULONG SectorsPerCluster = 0;
    NTSTATUS Status =
        SelectSectorsPerCluster(&Fat32DefaultClusters, SectorSize, ClusterSize, Length, &SectorsPerCluster);
    if (!NT_SUCCESS(Status)) return Status;
    if (!IsSupportedSectorSize(SectorSize) || !IsSupportedSectorsPerCluster(SectorsPerCluster)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONGLONG TotalSectors = Length / SectorSize;
    if (TotalSectors < 65536 || TotalSectors > 0xFFFFFFFEull) return STATUS_INVALID_PARAMETER;

    FatLayout Candidate = {};
    Candidate.SectorSize = SectorSize;
    Candidate.SectorsPerCluster = SectorsPerCluster;
    Candidate.TotalSectors = (ULONG)TotalSectors;
    Candidate.ReservedSectors = 32;
    Candidate.FatCount = 2;
    Candidate.FatBits = 32;

    // First estimate, then grown until each FAT holds the entries of every cluster plus the two
    // reserved ones.
    ULONGLONG FatSectors = (4 * (TotalSectors - 32)) / ((ULONGLONG)SectorsPerCluster * SectorSize + 8) + 1;
    while (!FatHoldsItsClusters(&Candidate, FatSectors)) FatSectors++;
    ULONGLONG ClusterCount = ClustersAfterFat(&Candidate, FatSectors);
    if (ClusterCount > FAT32_MAX_CLUSTERS || ClusterCount < FAT32_MIN_CLUSTERS) return STATUS_INVALID_PARAMETER;

    Candidate.FatSectors = (ULONG)FatSectors;
    Candidate.ClusterCount = (ULONG)ClusterCount;
    *Layout = Candidate;
    return STATUS_SUCCESS;
}
