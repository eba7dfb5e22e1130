/*
 * Turns a FileSystem word into a cluster size and a formatter, then runs that formatter or its
 * check over a SectorWriterContext's range. FormatStoreRange and CheckStoreRangeFormat branch the
 * same way, so a check that succeeds predicts a format that will start writing. For FAT32 both
 * fall back to FAT12/16 when FAT32 refuses the range. Words with no file system only clear the
 * range's first sector.
 */
#include "FormatDispatch.h"

#include "ExFatFormatter.h"
#include "FatFormatter.h"
#include "FormatBuffer.h"
#include "NtfsFormatter.h"

namespace {

// An exponent of 31 gives 1u << 31, which still fits in a ULONG.
constexpr ULONG LargestClusterShift = 31;

// No file system: the first sector of the range is cleared, so that nothing old is recognised there.
NTSTATUS ClearFirstSector(SectorWriterContext* Context, ULONG SectorSize) {
    // An empty range is accepted even with a sector size of 0.
    if (Context->RangeLength == 0) return STATUS_SUCCESS;
    if (SectorSize == 0) return STATUS_INVALID_PARAMETER;
    // A range shorter than a sector is cleared only to its end; for example, a 300-byte range with
    // 512-byte sectors gets 300 zero bytes.
    ULONG Length = Context->RangeLength < SectorSize ? (ULONG)Context->RangeLength : SectorSize;
    PVOID Zeros = nullptr;
    NTSTATUS Status = AllocateFormatBuffer(SectorSize, &Zeros);
    if (!NT_SUCCESS(Status)) return Status;
    Status = WriteFormatRange(Context, Zeros, Length, 0);
    FreeFormatBuffer(&Zeros);
    return Status;
}

// An exponent of 0 means the formatter's default cluster size (0), so a 1-byte cluster cannot be
// requested. Exponent 12, for example, gives 4096.
ULONG ClusterSizeOf(ULONG FileSystem) {
    ULONG ClusterShift = FileSystem >> FILE_SYSTEM_CLUSTER_SHIFT;
    return ClusterShift == 0 ? 0 : 1u << ClusterShift;
}

} // namespace

// This relies on FILE_SYSTEM_EXFAT being the highest code.
BOOLEAN IsFileSystemWordValid(ULONG FileSystem) {
    return (FileSystem & FILE_SYSTEM_CODE_MASK) <= FILE_SYSTEM_EXFAT &&
           (FileSystem >> FILE_SYSTEM_CLUSTER_SHIFT) <= LargestClusterShift;
}

NTSTATUS FormatStoreRange(SectorWriterContext* Context, ULONG SectorSize, ULONG FileSystem, PCSTR Label) {
    if (Context == nullptr) return STATUS_INVALID_PARAMETER;
    if (!IsFileSystemWordValid(FileSystem)) return STATUS_INVALID_PARAMETER;
    ULONG Code = FileSystem & FILE_SYSTEM_CODE_MASK;
    ULONG ClusterSize = ClusterSizeOf(FileSystem);
    ULONGLONG Length = Context->RangeLength;

    switch (Code) {
    // FormatFat16 itself chooses between FAT12 and FAT16 by cluster count.
    case FILE_SYSTEM_FAT: return FormatFat16(SectorSize, ClusterSize, Context, Length, Label);
    case FILE_SYSTEM_FAT32:
        // FAT12/16 takes a range that FAT32 refuses before writing anything. A FAT32 format that has started
        // writing keeps its own outcome: FAT12/16 written over a failed one's leftovers is no sound volume.
        if (!NT_SUCCESS(CheckFat32Format(SectorSize, ClusterSize, Length, Label))) {
            // The check writes nothing, so FAT12/16 starts on an untouched range.
            return FormatFat16(SectorSize, ClusterSize, Context, Length, Label);
        }
        return FormatFat32(SectorSize, ClusterSize, Context, Length, Label);
    case FILE_SYSTEM_NTFS: return FormatNtfs(SectorSize, ClusterSize, Context, Length, Label);
    // The exFAT formatter takes the writer routine as a separate argument, passed here from the
    // context.
    case FILE_SYSTEM_EXFAT: return FormatExFat(SectorSize, ClusterSize, Context->WriterRoutine, Context, Length, Label);
    // This is the remaining valid code after the switch cases, which formats no file system.
    default: return ClearFirstSector(Context, SectorSize);
    }
}

// Mirrors FormatStoreRange case by case without a context, so a range can be checked before it is
// zero-filled.
NTSTATUS CheckStoreRangeFormat(ULONG SectorSize, ULONG FileSystem, ULONGLONG Length, PCSTR Label) {
    if (!IsFileSystemWordValid(FileSystem)) return STATUS_INVALID_PARAMETER;
    ULONG ClusterSize = ClusterSizeOf(FileSystem);

    switch (FileSystem & FILE_SYSTEM_CODE_MASK) {
    case FILE_SYSTEM_FAT: return CheckFat16Format(SectorSize, ClusterSize, Length, Label);
    case FILE_SYSTEM_FAT32: {
        NTSTATUS Status = CheckFat32Format(SectorSize, ClusterSize, Length, Label);
        // When FAT32 would be written, its success is the answer; otherwise the FAT12/16 check
        // decides, as it does in FormatStoreRange.
        if (NT_SUCCESS(Status)) return Status;
        return CheckFat16Format(SectorSize, ClusterSize, Length, Label);
    }
    case FILE_SYSTEM_NTFS: return CheckNtfsFormat(SectorSize, ClusterSize, Length, Label);
    case FILE_SYSTEM_EXFAT: return CheckExFatFormat(SectorSize, ClusterSize, Length, Label);
    // Matches ClearFirstSector, which refuses only a nonempty range with a sector size of 0.
    default: return Length != 0 && SectorSize == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
}
