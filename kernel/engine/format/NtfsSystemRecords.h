// The MFT records of a new NTFS volume: the system records 0 to 26 and the empty records after them,
// each assembled in a 1024-byte buffer with its fixups applied.
#pragma once

#include "NtfsLayout.h"

// System record 0 to 26. VolumeName is the label in UTF-16 ($Volume's $VOLUME_NAME; may be empty).
NTSTATUS BuildNtfsSystemRecord(const NtfsLayout* Layout, PCUNICODE_STRING VolumeName, ULONG Record, PUCHAR Buffer);

// A record slot not in use: sequence number 1, no attributes, its own record number.
VOID BuildNtfsEmptyRecord(ULONG Record, PUCHAR Buffer);

// The data of $MFT's $BITMAP that the records above put in use: records 0 to 15 and 24 to 26 (the
// first NTFS_MFT_BITMAP_IN_USE_BYTES bytes; the rest is zero).
#define NTFS_MFT_BITMAP_IN_USE_BYTES 8u
VOID BuildNtfsMftBitmapStart(PUCHAR Bytes);
