/*
 * Holds the default cluster tables for FAT16, FAT32 and exFAT and picks sectors per cluster from
 * them for a range length. Each table lists its bands in rising UpToLength order and ends with an
 * AnyLength band. SelectDefaultSectorsPerCluster therefore stops at the first band whose limit is
 * not below the length, or at the last band. The table's third field caps the sector size the
 * default accepts.
 */
#include "ClusterSizeDefaults.h"

namespace {

constexpr ULONGLONG MiB = 1ull << 20;
constexpr ULONGLONG GiB = 1ull << 30;
// All bits set, so no length is longer than this final band's limit.
constexpr ULONGLONG AnyLength = ~0ull;

const DefaultClusterBand Fat16Bands[] = {
    {32 * MiB, 1}, {64 * MiB, 2}, {128 * MiB, 4}, {256 * MiB, 8}, {512 * MiB, 16}, {1 * GiB, 32}, {AnyLength, 64},
};

const DefaultClusterBand Fat32Bands[] = {
    {64 * MiB, 1}, {128 * MiB, 2}, {256 * MiB, 4}, {8 * GiB, 8}, {16 * GiB, 16}, {AnyLength, 32},
};

const DefaultClusterBand ExFatBands[] = {
    {256 * MiB, 8},
    {32 * GiB, 64},
    {AnyLength, 256},
};

} // namespace

const DefaultClusterTable Fat16DefaultClusters = {Fat16Bands, ARRAYSIZE(Fat16Bands), 512};
const DefaultClusterTable Fat32DefaultClusters = {Fat32Bands, ARRAYSIZE(Fat32Bands), 512};
const DefaultClusterTable ExFatDefaultClusters = {ExFatBands, ARRAYSIZE(ExFatBands), 4096};

NTSTATUS SelectDefaultSectorsPerCluster(const DefaultClusterTable* Table, ULONG SectorSize, ULONGLONG Length,
                                        PULONG SectorsPerCluster) {
    // The size cap is checked before alignment, so 8192 against a 4096 cap reports the invalid
    // sector size rather than misalignment.
    if (SectorSize > Table->LargestSectorSize) return STATUS_VOLMGR_DISK_SECTOR_SIZE_INVALID;
    if (SectorSize % 512 != 0) return STATUS_DATATYPE_MISALIGNMENT_ERROR;
    // Example with Fat32 and a length of 200 MiB: the scan passes the 64 MiB and 128 MiB bands and
    // stops at 256 MiB, giving 4 sectors per cluster. Exactly 64 MiB stays in band 0 because the
    // limits are inclusive.
    ULONG Band = 0;
    while (Band + 1 < Table->BandCount && Length > Table->Bands[Band].UpToLength) Band++;
    *SectorsPerCluster = Table->Bands[Band].SectorsPerCluster;
    return STATUS_SUCCESS;
}
