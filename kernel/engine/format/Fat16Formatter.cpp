// FAT12/16: one reserved sector (the boot sector), one FAT, a root directory of 512 entries.
#include "FatFormatter.h"

#include "FatRecords.h"
#include "FormatBuffer.h"
#include "FormatBytes.h"

namespace {

// A fixed serial number, so every FAT12/16 volume this formatter writes carries the same one,
// while FAT32 derives its serial from the clock.
constexpr ULONG Fat16VolumeSerial = 0x12345678;

// Only the fields named here and in FillFatBootSectorCommon are set; the rest stay zero from the
// zero-filled buffer. Up to 0xFFFF sectors the count goes in the 16-bit field at 0x13, and beyond
// that in the 32-bit field at 0x20. For example, a 64 MiB range of 512-byte sectors has 131072
// sectors and lands at 0x20.
VOID FillFat16BootSector(PUCHAR Sector, const FatLayout* Layout, const UCHAR* VolumeLabel) {
    FillFatBootSectorCommon(Sector, Layout, 0x3C);
    StoreUshort(Sector + 0x11, 512); // root entries
    if (Layout->TotalSectors <= 0xFFFF) {
        StoreUshort(Sector + 0x13, (USHORT)Layout->TotalSectors);
    } else {
        StoreUlong(Sector + 0x20, Layout->TotalSectors);
    }
    StoreUshort(Sector + 0x16, (USHORT)Layout->FatSectors);
    Sector[0x24] = 0x00; // drive number
    Sector[0x26] = 0x29; // extended boot signature
    StoreUlong(Sector + 0x27, Fat16VolumeSerial);
    RtlCopyMemory(Sector + 0x2B, VolumeLabel, FORMAT_LABEL_MAX_CHARACTERS);
    StoreText(Sector + 0x36, Layout->FatBits == 12 ? "FAT12   " : "FAT16   ", 8);
}

// Entries 0 and 1: the media byte and the end-of-chain mark.
VOID FillFat16FirstFatSector(PUCHAR Sector, const FatLayout* Layout) {
    // FAT12 packs entries 0 and 1 into three bytes (F8 FF FF); FAT16 needs a fourth 0xFF to fill
    // entry 1's 16 bits.
    Sector[0] = FAT_MEDIA_FIXED_DISK;
    Sector[1] = 0xFF;
    Sector[2] = 0xFF;
    if (Layout->FatBits == 16) Sector[3] = 0xFF;
}

} // namespace

// The plan is built and thrown away; only its status tells the caller what FormatFat16 would
// refuse.
NTSTATUS CheckFat16Format(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label) {
    FatFormatPlan Plan;
    return PlanFatFormat(ComputeFat16Layout, SectorSize, ClusterSize, Length, Label, &Plan);
}

// The label and layout are settled by PlanFatFormat before anything is written. The boot sector,
// the first FAT sector and the start of the root directory are then written in that order. Each
// write runs only if the previous one succeeded, and the buffer is freed on every path after its
// allocation.
NTSTATUS FormatFat16(ULONG SectorSize, ULONG ClusterSize, SectorWriterContext* Context, ULONGLONG Length, PCSTR Label) {
    if (Context == nullptr) return STATUS_INVALID_PARAMETER;
    FatFormatPlan Plan;
    NTSTATUS Status = PlanFatFormat(ComputeFat16Layout, SectorSize, ClusterSize, Length, Label, &Plan);
    if (!NT_SUCCESS(Status)) return Status;
    const FatLayout& Layout = Plan.Layout;
    const UCHAR* LabelName = Plan.LabelName;
    const BOOLEAN HasLabel = Plan.HasLabel;

    PVOID Buffer = nullptr;
    Status = AllocateFormatBuffer(SectorSize, &Buffer);
    if (!NT_SUCCESS(Status)) return Status;
    PUCHAR Sector = (PUCHAR)Buffer;

    // Without a label, the boot sector still holds the 11-character placeholder name.
    FillFat16BootSector(Sector, &Layout, HasLabel ? LabelName : (const UCHAR*)"NO NAME    ");
    // Only the first 512 bytes are written, even for larger sectors, because that is all the boot
    // sector fills; the tail of the sector relies on the range already reading as zeros.
    Status = WriteFormatRange(Context, Sector, FAT_BOOT_SECTOR_SIZE, 0);

    if (NT_SUCCESS(Status)) {
        // This clears the boot sector bytes left in the shared buffer before it is reused for the
        // FAT.
        RtlZeroMemory(Sector, SectorSize);
        FillFat16FirstFatSector(Sector, &Layout);
        // With one reserved sector, the FAT starts at sector 1.
        Status = WriteFormatRange(Context, Sector, SectorSize, (ULONGLONG)Layout.ReservedSectors * SectorSize);
    }
    if (NT_SUCCESS(Status)) {
        // Written also without a label: its first byte 0 then ends the empty root directory.
        RtlZeroMemory(Sector, SectorSize);
        if (HasLabel) FillFatLabelEntry(Sector, LabelName);
        // With a single FAT, the root directory starts right after it.
        ULONGLONG RootSector = (ULONGLONG)Layout.ReservedSectors + Layout.FatSectors;
        Status = WriteFormatRange(Context, Sector, FAT_LABEL_ENTRY_SIZE, RootSector * SectorSize);
    }
    FreeFormatBuffer(&Buffer);
    return Status;
}
