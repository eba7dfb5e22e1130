/*
 * Writes a fresh exFAT volume over a byte range through a sector-writer routine. FormatExFat
 * checks the label length, computes the ExFatLayout and converts the label before any write, then
 * allocates three scratch buffers. The writes run in this order: the boot region and its backup,
 * the FAT entries of the used clusters, the allocation bitmap, the up-case table and the root
 * directory entries. The first failure stops the chain, and the buffers are freed either way. Each
 * helper reads sizes and cluster positions from the shared layout through ExFatWriter, and the
 * one-sector buffer is reused by the FAT, bitmap and root steps, each clearing it first.
 */
#include "ExFatFormatter.h"

#include "ExFatLayout.h"
#include "ExFatUpcaseTable.h"
#include "FormatBuffer.h"
#include "FormatBytes.h"
#include "FormatLabel.h"
#include "Random.h"

namespace {

// The main region fills sectors 0 to 11, with the checksum in sector 11. The backup starts at
// sector 12, right after it.
constexpr ULONG BootRegionSectors = 12; // boot sector, 8 extended boot sectors, OEM, reserved, checksum
constexpr ULONG ChecksumSector = 11;
constexpr ULONG BackupBootRegion = 12;
// Heap clusters are numbered from 2, so cluster 2 is the first cluster of the heap.
constexpr ULONG FirstHeapCluster = 2;
constexpr ULONG EndOfChain = 0xFFFFFFFF;
constexpr ULONG DirectoryEntrySize = 32;

constexpr UCHAR EntryVolumeLabel = 0x83;
constexpr UCHAR EntryVolumeLabelUnused = 0x03;
constexpr UCHAR EntryAllocationBitmap = 0x81;
constexpr UCHAR EntryUpcaseTable = 0x82;

struct ExFatWriter {
    PSECTOR_WRITER_ROUTINE Routine;
    SectorWriterContext* Context;
    const ExFatLayout* Layout;
};

NTSTATUS WriteBytes(const ExFatWriter* Writer, PVOID Buffer, ULONG Length, ULONGLONG Offset) {
    return TransferFormatRange(Writer->Routine, Writer->Context, Buffer, Length, Offset, SECTOR_WRITER_WRITE);
}

ULONGLONG SectorOffset(const ExFatLayout* Layout, ULONGLONG Sector) { return Sector * Layout->SectorSize; }

// Example: with ClusterHeapOffset 40, 8 sectors per cluster and 512-byte sectors, cluster 5 starts
// at (40 + 3 * 8) * 512 = 32768.
ULONGLONG ClusterOffset(const ExFatLayout* Layout, ULONG Cluster) {
    return SectorOffset(Layout, Layout->ClusterHeapOffset +
                                    (ULONGLONG)(Cluster - FirstHeapCluster) * Layout->SectorsPerCluster);
}

VOID FillExFatBootSector(PUCHAR Sector, const ExFatLayout* Layout) {
    Sector[0x00] = 0xEB;
    Sector[0x01] = 0x76;
    Sector[0x02] = 0x90;
    StoreText(Sector + 0x03, "EXFAT   ", 8);
    StoreUlonglong(Sector + 0x40, 1); // partition offset
    StoreUlonglong(Sector + 0x48, Layout->TotalSectors);
    StoreUlong(Sector + 0x50, EXFAT_FAT_OFFSET);
    StoreUlong(Sector + 0x54, Layout->FatLength);
    StoreUlong(Sector + 0x58, Layout->ClusterHeapOffset);
    StoreUlong(Sector + 0x5C, Layout->ClusterCount);
    StoreUlong(Sector + 0x60, Layout->RootCluster);
    // A new value from GenerateRandom on each format.
    StoreUlong(Sector + 0x64, GenerateRandom());
    StoreUshort(Sector + 0x68, 0x0100); // revision 1.00
    StoreUshort(Sector + 0x6A, 0);      // volume flags
    // Both sizes are stored as shifts: 512-byte sectors give 9, and 8 sectors per cluster give 3.
    Sector[0x6C] = Log2OfPowerOfTwo(Layout->SectorSize);
    Sector[0x6D] = Log2OfPowerOfTwo(Layout->SectorsPerCluster);
    Sector[0x6E] = 1;    // number of FATs
    Sector[0x6F] = 0x80; // drive select
    Sector[0x70] = 0;    // percent in use
    Sector[0x1FE] = 0x55;
    Sector[0x1FF] = 0xAA;
}

// Sectors 0 to 11 of the boot region; the checksum covers sectors 0 to 10 except the volume flags and
// the percent-in-use byte, which change while the volume is used.
VOID FillBootRegion(PUCHAR Region, const ExFatLayout* Layout) {
    ULONG SectorSize = Layout->SectorSize;
    FillExFatBootSector(Region, Layout);
    // Sectors 1 to 8 each carry only the value 0xAA550000 in their last four bytes.
    for (ULONG Sector = 1; Sector <= 8; Sector++) {
        StoreUlong(Region + (ULONGLONG)Sector * SectorSize + SectorSize - 4, 0xAA550000);
    }
    ULONG Checksum = 0;
    // Rotates the sum right by one bit, then adds each byte. Bytes 106 and 107 (offsets 0x6A and
    // 0x6B) and 112 (offset 0x70) are skipped.
    for (ULONG Index = 0; Index < ChecksumSector * SectorSize; Index++) {
        if (Index == 106 || Index == 107 || Index == 112) continue;
        Checksum = ((Checksum >> 1) | (Checksum << 31)) + Region[Index];
    }
    PUCHAR ChecksumRegion = Region + (ULONGLONG)ChecksumSector * SectorSize;
    // The single 32-bit checksum is repeated across the whole of sector 11.
    for (ULONG Offset = 0; Offset < SectorSize; Offset += 4) StoreUlong(ChecksumRegion + Offset, Checksum);
}

// The main boot region, then its backup copied from what the store now holds.
NTSTATUS WriteBootRegions(const ExFatWriter* Writer, PUCHAR Region) {
    const ExFatLayout* Layout = Writer->Layout;
    ULONG RegionBytes = BootRegionSectors * Layout->SectorSize;
    FillBootRegion(Region, Layout);
    NTSTATUS Status = WriteBytes(Writer, Region, RegionBytes, 0);
    if (!NT_SUCCESS(Status)) return Status;
    // The buffer is cleared before the read-back, so the backup carries only bytes the store
    // returned. If the read fails, no backup is written.
    RtlZeroMemory(Region, RegionBytes);
    Status = TransferFormatRange(Writer->Routine, Writer->Context, Region, RegionBytes, 0, SECTOR_WRITER_READ);
    if (!NT_SUCCESS(Status)) return Status;
    return WriteBytes(Writer, Region, RegionBytes, SectorOffset(Layout, BackupBootRegion));
}

// FAT entry of a cluster: the media mark, the end-of-chain mark, then one chain each for the bitmap,
// the up-case table and the root directory.
ULONG FatEntry(const ExFatLayout* Layout, ULONG Index) {
    // Example with 1 bitmap cluster and 2 up-case clusters: entry 2 ends the bitmap, 3 points to
    // 4, 4 ends the up-case table and 5, the root, ends its own chain.
    if (Index == 0) return 0xFFFFFFF8;
    if (Index == 1) return EndOfChain;
    ULONG BitmapEnd = FirstHeapCluster + Layout->BitmapClusters - 1;
    ULONG UpcaseEnd = BitmapEnd + Layout->UpcaseClusters;
    if (Index == BitmapEnd || Index == UpcaseEnd || Index == Layout->RootCluster) return EndOfChain;
    return Index + 1;
}

NTSTATUS WriteFat(const ExFatWriter* Writer, PUCHAR Sector) {
    const ExFatLayout* Layout = Writer->Layout;
    ULONG EntriesPerSector = Layout->SectorSize / 4;
    // Covers entries 0 up to the root cluster, since UsedClusters counts clusters 2 through
    // RootCluster. Later FAT sectors are not written.
    ULONG Entries = FirstHeapCluster + Layout->UsedClusters;
    NTSTATUS Status = STATUS_SUCCESS;
    for (ULONG First = 0; First < Entries && NT_SUCCESS(Status); First += EntriesPerSector) {
        // With 512-byte sectors each FAT sector holds 128 entries. For example, 200 entries take
        // two sectors, the second holding 72 entries followed by zeros.
        ULONG Count = Entries - First < EntriesPerSector ? Entries - First : EntriesPerSector;
        RtlZeroMemory(Sector, Layout->SectorSize);
        for (ULONG Index = 0; Index < Count; Index++) StoreUlong(Sector + Index * 4, FatEntry(Layout, First + Index));
        Status = WriteBytes(Writer, Sector, Layout->SectorSize,
                            SectorOffset(Layout, EXFAT_FAT_OFFSET + First / EntriesPerSector));
    }
    return Status;
}

// Bits 0 to UsedClusters - 1 of the allocation bitmap, at the start of the heap.
NTSTATUS WriteBitmap(const ExFatWriter* Writer, PUCHAR Sector) {
    const ExFatLayout* Layout = Writer->Layout;
    ULONG SectorBits = Layout->SectorSize * 8;
    ULONG UsedBits = Layout->UsedClusters;
    NTSTATUS Status = STATUS_SUCCESS;
    for (ULONG FirstBit = 0; FirstBit < UsedBits && NT_SUCCESS(Status); FirstBit += SectorBits) {
        ULONG Bits = UsedBits - FirstBit < SectorBits ? UsedBits - FirstBit : SectorBits;
        RtlZeroMemory(Sector, Layout->SectorSize);
        // Bits are set from the low end of each byte, so 4 used clusters give the single byte
        // 0x0F.
        for (ULONG Bit = 0; Bit < Bits; Bit++) Sector[Bit / 8] |= (UCHAR)(1u << (Bit % 8));
        // Only the bytes holding set bits are written. FirstBit is a multiple of the sector's bit
        // count, so FirstBit / 8 is a whole byte offset.
        Status = WriteBytes(Writer, Sector, (Bits + 7) / 8, ClusterOffset(Layout, FirstHeapCluster) + FirstBit / 8);
    }
    return Status;
}

NTSTATUS WriteUpcaseTable(const ExFatWriter* Writer, PUCHAR Table) {
    for (ULONG Index = 0; Index < EXFAT_UPCASE_TABLE_ENTRIES; Index++) {
        StoreUshort(Table + Index * 2, ExFatUpcaseTable[Index]);
    }
    // The up-case table starts in the cluster right after the bitmap's clusters, as its root entry
    // records.
    ULONG UpcaseCluster = FirstHeapCluster + Writer->Layout->BitmapClusters;
    return WriteBytes(Writer, Table, EXFAT_UPCASE_TABLE_BYTES, ClusterOffset(Writer->Layout, UpcaseCluster));
}

NTSTATUS WriteRootDirectory(const ExFatWriter* Writer, PUCHAR Entries, const WCHAR Name[FORMAT_LABEL_MAX_CHARACTERS],
                            UCHAR CharacterCount) {
    const ExFatLayout* Layout = Writer->Layout;
    // Only the first 96 bytes of the root cluster are written. The sector buffer holds them
    // because the layout allows no sector under 512 bytes.
    RtlZeroMemory(Entries, 3 * DirectoryEntrySize);
    PUCHAR LabelEntry = Entries;
    // An empty label still takes the first slot, marked as an unused label entry.
    if (CharacterCount == 0) {
        LabelEntry[0] = EntryVolumeLabelUnused;
    } else {
        LabelEntry[0] = EntryVolumeLabel;
        LabelEntry[1] = CharacterCount;
        for (ULONG Index = 0; Index < CharacterCount; Index++) StoreUshort(LabelEntry + 2 + Index * 2, Name[Index]);
    }
    PUCHAR BitmapEntry = Entries + DirectoryEntrySize;
    BitmapEntry[0] = EntryAllocationBitmap;
    // Each entry stores its first cluster at byte 20 and its length in bytes at byte 24.
    StoreUlong(BitmapEntry + 20, FirstHeapCluster);
    StoreUlonglong(BitmapEntry + 24, Layout->BitmapBytes);
    PUCHAR UpcaseEntry = Entries + 2 * DirectoryEntrySize;
    UpcaseEntry[0] = EntryUpcaseTable;
    StoreUlong(UpcaseEntry + 4, EXFAT_UPCASE_TABLE_CHECKSUM);
    StoreUlong(UpcaseEntry + 20, FirstHeapCluster + Layout->BitmapClusters);
    StoreUlonglong(UpcaseEntry + 24, EXFAT_UPCASE_TABLE_BYTES);
    return WriteBytes(Writer, Entries, 3 * DirectoryEntrySize, ClusterOffset(Layout, Layout->RootCluster));
}

} // namespace

NTSTATUS CheckExFatFormat(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label) {
    // Runs the same label-length check and layout computation as FormatExFat and discards the
    // layout. The label conversion done by BuildExFatLabel is not part of this check.
    NTSTATUS Status = CheckFormatLabelLength(Label);
    if (!NT_SUCCESS(Status)) return Status;
    ExFatLayout Layout;
    return ComputeExFatLayout(SectorSize, ClusterSize, Length, &Layout);
}

NTSTATUS FormatExFat(ULONG SectorSize, ULONG ClusterSize, PSECTOR_WRITER_ROUTINE WriterRoutine,
                     SectorWriterContext* Context, ULONGLONG Length, PCSTR Label) {
    // A null routine or context is refused before any other check.
    if (WriterRoutine == nullptr || Context == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS Status = CheckFormatLabelLength(Label);
    if (!NT_SUCCESS(Status)) return Status;
    ExFatLayout Layout;
    Status = ComputeExFatLayout(SectorSize, ClusterSize, Length, &Layout);
    if (!NT_SUCCESS(Status)) return Status;
    // The label is converted before the first write too, so that a failed conversion leaves the range as it was.
    WCHAR LabelName[FORMAT_LABEL_MAX_CHARACTERS];
    UCHAR LabelCharacters = 0;
    Status = BuildExFatLabel(Label, LabelName, &LabelCharacters);
    if (!NT_SUCCESS(Status)) return Status;
    ExFatWriter Writer = {WriterRoutine, Context, &Layout};

    PVOID Region = nullptr;
    PVOID Sector = nullptr;
    PVOID Table = nullptr;
    // Buffers are 12 sectors for the boot region, one sector, and the up-case table's size. A
    // failed allocation skips every write, but all three buffers are still passed to
    // FreeFormatBuffer.
    Status = AllocateFormatBuffer(BootRegionSectors * SectorSize, &Region);
    if (NT_SUCCESS(Status)) Status = AllocateFormatBuffer(SectorSize, &Sector);
    if (NT_SUCCESS(Status)) Status = AllocateFormatBuffer(EXFAT_UPCASE_TABLE_BYTES, &Table);

    if (NT_SUCCESS(Status)) Status = WriteBootRegions(&Writer, (PUCHAR)Region);
    if (NT_SUCCESS(Status)) Status = WriteFat(&Writer, (PUCHAR)Sector);
    if (NT_SUCCESS(Status)) Status = WriteBitmap(&Writer, (PUCHAR)Sector);
    if (NT_SUCCESS(Status)) Status = WriteUpcaseTable(&Writer, (PUCHAR)Table);
    if (NT_SUCCESS(Status)) Status = WriteRootDirectory(&Writer, (PUCHAR)Sector, LabelName, LabelCharacters);

    FreeFormatBuffer(&Table);
    FreeFormatBuffer(&Sector);
    FreeFormatBuffer(&Region);
    return Status;
}
