// The support library's allocator, for builds in which that library is not there yet.
#include "../../../support/LibraryState.h"

POOL_ALLOCATE_ROUTINE PoolAllocateRoutine;
POOL_FREE_ROUTINE PoolFreeRoutine;

PVOID AllocatePoolBlock(ULONGLONG Size, ULONG Tag, ULONG PoolType) {
    return ExAllocatePoolWithTag((POOL_TYPE)PoolType, (SIZE_T)Size, Tag);
}

VOID FreePoolBlock(PVOID* Block) {
    if (*Block == nullptr) return;
    ExFreePoolWithTag(*Block, 0);
    *Block = nullptr;
}
