/*
 * Builds a master boot record with one partition entry and writes it at offset 0, after
 * CheckMasterBootRecord has accepted the sizes. The record is assembled in a 4096-byte buffer, and
 * only its first SectorSize bytes reach the store.
 */
#include "MasterBootRecord.h"

#include "FormatBuffer.h"
#include "FormatBytes.h"
#include "Random.h"

namespace {

constexpr ULONG RecordBufferSize = 4096;
constexpr ULONGLONG LargestPartition = 0x20000000000ull; // 2 TiB
constexpr ULONG DiskSignatureOffset = 0x1B8;
constexpr ULONG FirstPartitionEntry = 0x1BE;

// Layout of the first 16-byte partition entry: status byte at +0, type at +4, start sector at +8
// and sector count at +12.
VOID FillMasterBootRecord(PUCHAR Record, ULONG Signature, ULONG PartitionSectors) {
    StoreUlong(Record + DiskSignatureOffset, Signature);
    PUCHAR Entry = Record + FirstPartitionEntry;
    Entry[0] = 0x00; // not active; the CHS fields stay 0
    Entry[4] = MBR_PARTITION_TYPE;
    StoreUlong(Entry + 8, 1); // first sector
    StoreUlong(Entry + 12, PartitionSectors);
    Record[0x1FE] = 0x55;
    Record[0x1FF] = 0xAA;
}

} // namespace

NTSTATUS CheckMasterBootRecord(ULONGLONG StoreSize, ULONG SectorSize) {
    if (SectorSize == 0 || SectorSize % 512 != 0 || SectorSize > RecordBufferSize) return STATUS_INVALID_PARAMETER;
    if (StoreSize < 2ull * SectorSize) return STATUS_INVALID_PARAMETER;
    ULONGLONG PartitionLength = StoreSize - SectorSize;
    ULONGLONG PartitionSectors = PartitionLength / SectorSize;
    // Example: a store of 2 TiB + 512 bytes with 512-byte sectors gives a partition of exactly 2
    // TiB, which passes the length test. It is still refused, because 2^32 sectors is one more
    // than the 32-bit count holds.
    if (PartitionLength > LargestPartition || PartitionSectors > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS WriteMasterBootRecord(SectorWriterContext* Context, ULONGLONG StoreSize, ULONG SectorSize) {
    ULONG Signature = GenerateRandom();
    if (Context == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS Status = CheckMasterBootRecord(StoreSize, SectorSize);
    if (!NT_SUCCESS(Status)) return Status;
    // Rounds down, so a trailing part of a sector stays outside the partition.
    ULONGLONG PartitionSectors = (StoreSize - SectorSize) / SectorSize;

    PVOID Record = nullptr;
    Status = AllocateFormatBuffer(RecordBufferSize, &Record);
    if (!NT_SUCCESS(Status)) return Status;
    FillMasterBootRecord((PUCHAR)Record, Signature, (ULONG)PartitionSectors);
    Status = WriteFormatRange(Context, Record, SectorSize, 0);
    FreeFormatBuffer(&Record);
    return Status;
}
