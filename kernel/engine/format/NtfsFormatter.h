// The NTFS formatter (file-system code 3): an NTFS 3.1 volume written into the range of a
// SectorWriterContext, every system file at a fixed place computed from the length and cluster size.
// The rest of the range must read as zeros. Every refusal comes before the first write.
#pragma once

#include "FormatFrame.h"

// SectorSize: bytes per sector (512 to 4096); ClusterSize: bytes per cluster, 0 for the default (4 KiB
// up to 16 TiB, doubling at each further doubling of the range up to 64 KiB); Length: bytes of the
// range (5 MiB to 512 TiB, at most 2^32 - 1 clusters); Label: 8-bit, NUL-terminated, at most 32
// characters, NULL for none. The writer routine is the context's own.
NTSTATUS FormatNtfs(ULONG SectorSize, ULONG ClusterSize, SectorWriterContext* Context, ULONGLONG Length, PCSTR Label);

// What FormatNtfs would refuse over a range of Length bytes (label, sizes, layout), found without writing
// anything.
NTSTATUS CheckNtfsFormat(ULONG SectorSize, ULONG ClusterSize, ULONGLONG Length, PCSTR Label);
