// Geometry of an NTFS volume in a byte range: the cluster size, the place of every system file and
// the sizes derived from them, computed once before anything is written.
#pragma once

#include <wdm.h>

#define NTFS_SMALLEST_RANGE 0x500000ull       // 5 MiB
#define NTFS_LARGEST_RANGE 0x2000000000000ull // 512 TiB
#define NTFS_LARGEST_LABEL_CHARACTERS 32
#define NTFS_LARGEST_CLUSTER 0x20000u // 128 KiB
#define NTFS_LARGEST_SECTORS_PER_CLUSTER 128u
#define NTFS_LARGEST_CLUSTER_COUNT 0xFFFFFFFFull
#define NTFS_MFT_RECORD_SIZE 1024u
#define NTFS_INDEX_BLOCK_SIZE 4096u
#define NTFS_UPDATE_SEQUENCE_STRIDE 512u
#define NTFS_SMALLEST_MFT_BYTES 0x40000u // 256 KiB
#define NTFS_SYSTEM_RECORD_COUNT 27u
#define NTFS_UPCASE_BYTES 0x20000u
#define NTFS_ATTRDEF_BYTES 2560u
#define NTFS_ROOT_SECURITY_BYTES 4140u
#define NTFS_SDS_DATA_BYTES 0x400FCull
#define NTFS_SDS_MIRROR_OFFSET 0x40000u
#define NTFS_SMALLEST_LOG_BYTES 0x200000ull // 2 MiB
#define NTFS_LARGEST_LOG_BYTES 0x4000000ull // 64 MiB

// The system files with clusters, in the order in which they follow each other on the volume.
enum NTFS_EXTENT {
    NtfsBootExtent,         // $Boot: clusters 0 and 1
    NtfsMirrorExtent,       // $MFTMirr data
    NtfsUpcaseExtent,       // $UpCase data
    NtfsRootSecurityExtent, // the root folder's security descriptor
    NtfsRootIndexExtent,    // the root folder's $I30 index allocation
    NtfsLogFileExtent,      // $LogFile data
    NtfsSdsExtent,          // $Secure:$SDS
    NtfsAttrDefExtent,      // $AttrDef data
    NtfsBitmapExtent,       // $Bitmap data
    NtfsMftBitmapExtent,    // $MFT's $BITMAP attribute
    NtfsMftExtent,          // $MFT data, the last system file
    NtfsExtentCount
};

struct NtfsExtent {
    ULONGLONG FirstCluster;
    ULONGLONG ClusterCount;
};

struct NtfsLayout {
    ULONGLONG Length;      // the range in bytes, cut down to whole clusters
    ULONGLONG RangeLength; // the range in bytes as given
    USHORT SectorSize;
    UCHAR SectorsPerCluster;
    ULONG ClusterSize;
    CHAR ClustersPerMftRecord; // as the boot sector stores it (negative: 2^-n bytes)
    CHAR ClustersPerIndexBlock;
    ULONGLONG VolumeClusters; // clusters of the volume: the boot sector's sectors / sectors per cluster
    NtfsExtent Extents[NtfsExtentCount];
    ULONGLONG VolumeBitmapBytes; // $Bitmap data size
    ULONGLONG MftBytes;
    ULONG MftRecordCount;
    ULONG MirrorRecordCount; // records in $MFTMirr: one whole cluster, at least records 0 to 3
    PCSTR Label;             // 8-bit, never nullptr here (empty for none)
    ULONGLONG Timestamp;     // NTFS time of every time field, set when the records are built
    UCHAR ObjectId[16];      // the volume's object identifier, set with the timestamp
};

// Checks the parameters and fills the layout. STATUS_INVALID_PARAMETER for: a sector size outside 512
// to 4096 or not a power of two; a cluster size that is not a multiple of the sector size, not a power
// of two, above 128 sectors or above 128 KiB; a range below 5 MiB, above 512 TiB or not whole sectors;
// more than 2^32 - 1 clusters; a label of more than 32 characters. A default cluster size (0) on a
// sector size that is not a multiple of 512 is STATUS_DATATYPE_MISALIGNMENT_ERROR.
NTSTATUS ComputeNtfsLayout(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label, NtfsLayout* Layout);

// Byte offset of a cluster inside the range.
inline ULONGLONG NtfsClusterOffset(const NtfsLayout* Layout, ULONGLONG Cluster) {
    return Cluster * Layout->ClusterSize;
}

// Bytes allocated to a system file.
inline ULONGLONG NtfsExtentBytes(const NtfsLayout* Layout, NTFS_EXTENT Extent) {
    return Layout->Extents[Extent].ClusterCount * Layout->ClusterSize;
}
