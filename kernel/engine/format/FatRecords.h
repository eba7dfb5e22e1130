// On-disk records shared by the FAT12/16 and FAT32 formatters.
#pragma once

#include "FatLayout.h"
#include "FormatLabel.h"

#define FAT_BOOT_SECTOR_SIZE 512
#define FAT_LABEL_ENTRY_SIZE 23 // name, attribute, and the zero bytes up to the time fields
#define FAT_ATTRIBUTE_VOLUME_ID 0x08
#define FAT_MEDIA_FIXED_DISK 0xF8

// The jump, the OEM name and the BIOS parameter block common to both (offsets 0x00 to 0x23), with
// its 0x55 0xAA signature at 0x1FE.
VOID FillFatBootSectorCommon(PUCHAR Sector, const FatLayout* Layout, UCHAR JumpOffset);

// The volume-label entry at the start of the root directory.
VOID FillFatLabelEntry(PUCHAR Entry, const UCHAR Name[FORMAT_LABEL_MAX_CHARACTERS]);

// What a FAT formatter writes from: its layout and its label, both settled before the first write.
struct FatFormatPlan {
    FatLayout Layout;
    UCHAR LabelName[FORMAT_LABEL_MAX_CHARACTERS];
    BOOLEAN HasLabel;
};

typedef NTSTATUS FAT_LAYOUT_ROUTINE(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, FatLayout* Layout);

// Checks every parameter of a FAT format, the label first, and fills the plan; the first refusal is the
// result.
NTSTATUS PlanFatFormat(FAT_LAYOUT_ROUTINE* ComputeLayout, ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length,
                       PCSTR Label, FatFormatPlan* Plan);
