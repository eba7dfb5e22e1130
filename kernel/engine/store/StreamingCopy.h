// The copy of written data into a RAM store's pages.
#pragma once

#include <wdm.h>

// Copies Length bytes from Source to Destination, which do not overlap. On x64, from a 16-byte aligned
// Destination, whole 64-byte lines go around the caches with non-temporal stores: a write then needs no
// read of each line it overwrites, which a cached copy waits for, and the volume's pages are read again
// on the system cache's misses, not at once. The rest, other processors and ThreadSanitizer builds copy
// as RtlCopyMemory. A fence ends the non-temporal stores, so every store after the call is seen after
// the copy's.
VOID CopyIntoStorePages(PVOID Destination, const VOID* Source, SIZE_T Length);
