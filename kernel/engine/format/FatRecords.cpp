/*
 * Fills the boot sector fields and the volume-label entry that both FAT formatters share, and
 * settles a format plan before any write. PlanFatFormat checks the label before it runs the layout
 * routine given by the caller. A formatter then writes from the plan's layout and label alone.
 */
#include "FatRecords.h"

#include "FormatBytes.h"

// The jump to the boot code differs between FAT12/16 (0x3C) and FAT32 (0x58), so the caller
// supplies its offset byte.
VOID FillFatBootSectorCommon(PUCHAR Sector, const FatLayout* Layout, UCHAR JumpOffset) {
    Sector[0x00] = 0xEB;
    Sector[0x01] = JumpOffset;
    Sector[0x02] = 0x90;
    StoreText(Sector + 0x03, "MSWIN4.1", 8);
    StoreUshort(Sector + 0x0B, (USHORT)Layout->SectorSize);
    Sector[0x0D] = (UCHAR)Layout->SectorsPerCluster;
    StoreUshort(Sector + 0x0E, (USHORT)Layout->ReservedSectors);
    Sector[0x10] = (UCHAR)Layout->FatCount;
    Sector[0x15] = FAT_MEDIA_FIXED_DISK;
    // These are fixed geometry values, not taken from the range.
    StoreUshort(Sector + 0x18, 32); // sectors per track
    StoreUshort(Sector + 0x1A, 2);  // heads
    StoreUlong(Sector + 0x1C, 0);   // hidden sectors
    // The signature sits at 0x1FE whatever the sector size; FAT32 adds a second one at the
    // sector's end.
    Sector[0x1FE] = 0x55;
    Sector[0x1FF] = 0xAA;
}

// All 23 bytes are zeroed first, so the bytes between the attribute and the time fields are zero.
VOID FillFatLabelEntry(PUCHAR Entry, const UCHAR Name[FORMAT_LABEL_MAX_CHARACTERS]) {
    RtlZeroMemory(Entry, FAT_LABEL_ENTRY_SIZE);
    RtlCopyMemory(Entry, Name, FORMAT_LABEL_MAX_CHARACTERS);
    Entry[11] = FAT_ATTRIBUTE_VOLUME_ID;
}

// When the label is refused, the layout is never computed, and that status is the result even if
// the sizes are also bad.
NTSTATUS PlanFatFormat(FAT_LAYOUT_ROUTINE* ComputeLayout, ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length,
                       PCSTR Label, FatFormatPlan* Plan) {
    NTSTATUS Status = BuildFatLabel(Label, Plan->LabelName, &Plan->HasLabel);
    if (!NT_SUCCESS(Status)) return Status;
    return ComputeLayout(SectorSize, ClusterSize, Length, &Plan->Layout);
}
