// The FAT formatters: FAT12/16 (file-system code 1) and FAT32 (code 2) written into the range of a
// SectorWriterContext. Only the structures of a fresh volume are written; the rest of the range must
// read as zeros. Every refusal comes before the first write.
#pragma once

#include "FormatFrame.h"

// SectorSize: bytes per sector; ClusterSize: bytes per cluster, 0 for the default; Length: bytes of the
// range; Label: 8-bit, NUL-terminated, at most 11 characters, NULL for none.
NTSTATUS FormatFat16(ULONG SectorSize, ULONG ClusterSize, SectorWriterContext* Context, ULONGLONG Length, PCSTR Label);
NTSTATUS FormatFat32(ULONG SectorSize, ULONG ClusterSize, SectorWriterContext* Context, ULONGLONG Length, PCSTR Label);

// What FormatFat16 and FormatFat32 would refuse (label, sizes, layout), found without writing anything:
// the status they would return before their first write, STATUS_SUCCESS when they would start writing.
NTSTATUS CheckFat16Format(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label);
NTSTATUS CheckFat32Format(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label);
