// The support library's per-driver state: allocator routines and the lookaside pools.
#pragma once

#include <wdm.h>

typedef PVOID (*POOL_ALLOCATE_ROUTINE)(ULONGLONG Size, ULONG Tag, ULONG PoolType);
typedef VOID (*POOL_FREE_ROUTINE)(PVOID* Block);

// Installed by InitHelperLibrary; every block of the driver goes through these two.
extern POOL_ALLOCATE_ROUTINE PoolAllocateRoutine;
extern POOL_FREE_ROUTINE PoolFreeRoutine;

PVOID AllocatePoolBlock(ULONGLONG Size, ULONG Tag, ULONG PoolType);
VOID FreePoolBlock(PVOID* Block);
