// Writing the changed sectors of a RAM store to an image file.
#pragma once

#include "VolumeStore.h"

constexpr ULONG FLUSH_PIECE_SECTORS = 0x10000; // 32 MiB, the longest piece and bounce buffer

// Writes each run of marked sectors at the file's current position (the data start) + 512 x its first
// sector, as one whole-store operation. Each run's bits are cleared under the bitmap's lock before the run
// is read, so a write made meanwhile marks its sectors again; a failed run is marked again and the status
// returned.
NTSTATUS FlushDirtyBlocks(VolumeStore* Store, HANDLE File);
