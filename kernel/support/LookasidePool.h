// Fixed-size block pools over the kernel's non-paged lookaside lists, each with a spin lock of its own.
#pragma once

#include "LibraryState.h"

struct LookasidePool {
    ULONG Flags; // 0 for every pool
    ULONG BlockSize;
    KSPIN_LOCK Lock;
    NPAGED_LOOKASIDE_LIST List;
};

// A block of the pool's size (not zeroed), or NULL for a NULL pool or when pool is exhausted. Callable up to
// DISPATCH_LEVEL.
PVOID LookasideAllocate(LookasidePool* Pool);

// Gives the block back (to the list while it is below its depth, else to pool) and clears the caller's
// pointer. A NULL block pointer does nothing; a NULL pool leaves the block with the caller.
VOID LookasideFree(LookasidePool* Pool, PVOID* Block);

// Makes HolderPool, MappingPool and ChainPool in that order; when a descriptor cannot be allocated the pools
// made so far are deleted and STATUS_INSUFFICIENT_RESOURCES is returned.
NTSTATUS CreateLookasidePools();

// Deletes the pools that exist, in the order 16, 40, 48, and clears their pointers.
VOID DeleteLookasidePools();
