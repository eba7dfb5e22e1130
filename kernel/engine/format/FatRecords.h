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
