// Recognising a volume's file system from its boot sector, and the numbers the volume queries report.
#pragma once

#include <ntdef.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntos {

enum class FileSystemKind { Unknown, Fat12, Fat16, Fat32, ExFat, Ntfs };

struct BootSectorFacts {
    FileSystemKind Kind = FileSystemKind::Unknown;
    ULONG BytesPerSector = 0;
    ULONG SectorsPerCluster = 0;
    ULONGLONG TotalClusters = 0;
    ULONG SerialNumber = 0;
    // Where the free-cluster count is read from: the first FAT (FAT12/16/32), the allocation bitmap's
    // directory cluster (exFAT, the root directory's first cluster).
    ULONGLONG FatOffset = 0; // bytes from the start of the volume
    ULONGLONG FatBytes = 0;
    ULONGLONG ClusterHeapOffset = 0; // exFAT: bytes to cluster 2
    ULONG RootDirectoryCluster = 0;  // exFAT
    ULONGLONG MftOffset = 0;         // NTFS: bytes to the MFT, and the size of one of its records
    ULONG MftRecordSize = 0;
    // FAT's directories: the copies of the FAT, the fixed root directory of FAT12/16 (RootEntries slots at
    // RootDirectoryOffset), FAT32's root cluster (RootDirectoryCluster) and its FSInfo sector, and where
    // cluster 2 starts (ClusterHeapOffset).
    ULONG NumberOfFats = 0;
    ULONGLONG RootDirectoryOffset = 0;
    ULONG RootEntries = 0;
    ULONG FsInfoSector = 0;
};

// The clusters of an NTFS file's unnamed data stream, from its MFT record: (first cluster, count) runs.
struct ClusterRun {
    ULONGLONG First;
    ULONGLONG Count;
};
// Puts back the bytes an MFT record's update sequence took from the end of each sector (in place); false
// when the record is damaged.
bool ApplyNtfsUpdateSequence(uint8_t* record, size_t size, ULONG bytesPerSector);
// Applies the record's update sequence (in place) and decodes the runs of its non-resident $DATA attribute;
// false when the record is damaged or the stream is resident.
bool ReadNtfsDataRuns(uint8_t* record, size_t size, ULONG bytesPerSector, std::vector<ClusterRun>* runs);

// The value of a resident attribute of the given type in an MFT record whose update sequence is applied
// already; false when there is none.
bool ReadNtfsResidentValue(const uint8_t* record, size_t size, ULONG type, std::vector<uint8_t>* value);

// Parses a boot sector (at least 512 bytes); Kind stays Unknown when no known file system is there.
BootSectorFacts ReadBootSector(const uint8_t* sector, size_t length);

// The name FileFsAttributeInformation reports: "FAT", "FAT32", "exFAT", "NTFS".
const char16_t* FileSystemName(FileSystemKind kind);

// Free clusters counted in a FAT (entries 2 .. TotalClusters + 1 of the given width in bits).
ULONGLONG CountFreeFatEntries(const uint8_t* fat, size_t length, ULONG bits, ULONGLONG clusters);
// Clear bits among the first `clusters` bits of an allocation bitmap.
ULONGLONG CountFreeBitmapClusters(const uint8_t* bitmap, size_t length, ULONGLONG clusters);

} // namespace ntos
