// The exFAT formatter (file-system code 4): main and backup boot regions, the start of the FAT, the
// allocation bitmap, the up-case table and the root directory's three entries. The rest of the range
// must read as zeros. Every refusal comes before the first write.
#pragma once

#include "FormatFrame.h"

// As the FAT formatters, with the writer routine given explicitly; the boot region is read back
// through it for its backup copy.
NTSTATUS FormatExFat(ULONG SectorSize, ULONG ClusterSize, PSECTOR_WRITER_ROUTINE WriterRoutine,
                     SectorWriterContext* Context, ULONGLONG Length, PCSTR Label);

// What FormatExFat would refuse (label length, sizes, layout), found without writing anything.
NTSTATUS CheckExFatFormat(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label);
