// The allocator every block of the driver goes through: pool blocks without a header of their own.
#include "LibraryState.h"

PVOID AllocatePoolBlock(ULONGLONG Size, ULONG Tag, ULONG PoolType) {
    if (Size == 0) return nullptr;
    return ExAllocatePoolWithTag((POOL_TYPE)PoolType, (SIZE_T)Size, Tag);
}

VOID FreePoolBlock(PVOID* Block) {
    if (!Block || !*Block) return;
    ExFreePoolWithTag(*Block, 0);
    *Block = nullptr;
}
