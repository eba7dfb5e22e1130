// Fixed-size block pools. The counters of the lookaside list are kept by hand under the pool's own lock, so
// the kernel's default pool routines and depth still apply.
#include "LookasidePool.h"

#include "PoolTags.h"

namespace {

struct PoolDefinition {
    LookasidePool** Pool;
    ULONG BlockSize;
    ULONG Tag;
};

// The order of this table is the order of creation and of deletion.
const PoolDefinition kPools[] = {
    {&HolderPool, 16, TAG_HOLDER_POOL},
    {&MappingPool, 40, TAG_MAPPING_POOL},
    {&ChainPool, 48, TAG_CHAIN_POOL},
};

} // namespace

PVOID LookasideAllocate(LookasidePool* Pool) {
    if (!Pool) return nullptr;
    GENERAL_LOOKASIDE& list = Pool->List.L;
    KIRQL irql;
    KeAcquireSpinLock(&Pool->Lock, &irql);
    list.TotalAllocates++;
    // Counters and the SList change only under the pool's spin lock, so the pop never races with a
    // push.
    PVOID block = RtlpPopEntrySList(&list.ListHead);
    if (!block) {
        list.AllocateMisses++;
        // On a miss, the kernel's default allocator is used with the list's type, size and tag,
        // and NULL is returned when it fails.
        block = list.Allocate(list.Type, list.Size, list.Tag);
    }
    KeReleaseSpinLock(&Pool->Lock, irql);
    return block;
}

VOID LookasideFree(LookasidePool* Pool, PVOID* Block) {
    if (!Pool || !Block || !*Block) return;
    GENERAL_LOOKASIDE& list = Pool->List.L;
    KIRQL irql;
    KeAcquireSpinLock(&Pool->Lock, &irql);
    list.TotalFrees++;
    // A freed block is pushed while the list is below its depth, which the kernel tunes. Otherwise
    // it goes straight back to pool.
    if (ExQueryDepthSList(&list.ListHead) < list.Depth) {
        // The pushed block's first bytes become the SList link, and every block size here is large
        // enough for one.
        RtlpPushEntrySList(&list.ListHead, static_cast<PSINGLE_LIST_ENTRY>(*Block));
    } else {
        list.FreeMisses++;
        list.Free(*Block);
    }
    *Block = nullptr;
    KeReleaseSpinLock(&Pool->Lock, irql);
}

NTSTATUS CreateLookasidePools() {
    for (const PoolDefinition& definition : kPools) {
        auto* pool = static_cast<LookasidePool*>(
            PoolAllocateRoutine(sizeof(LookasidePool), TAG_LOOKASIDE_DESCRIPTOR, NonPagedPoolNx));
        if (!pool) {
            // Pools made in earlier passes are deleted. Pointers not yet set are still NULL and
            // are skipped.
            DeleteLookasidePools();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KeInitializeSpinLock(&pool->Lock);
        // No routines of our own and depth 0: the kernel's pool routines and depth tuning apply.
        ExInitializeNPagedLookasideList(&pool->List, nullptr, nullptr, POOL_NX_ALLOCATION, definition.BlockSize,
                                        definition.Tag, 0);
        pool->Flags = 0;
        pool->BlockSize = definition.BlockSize;
        *definition.Pool = pool;
    }
    return STATUS_SUCCESS;
}

VOID DeleteLookasidePools() {
    for (const PoolDefinition& definition : kPools) {
        LookasidePool* pool = *definition.Pool;
        if (!pool) continue;
        KIRQL irql;
        // The pool's lock is held here, so deletion cannot interleave with LookasideAllocate or
        // LookasideFree on the same pool.
        KeAcquireSpinLock(&pool->Lock, &irql);
        ExDeleteNPagedLookasideList(&pool->List);
        KeReleaseSpinLock(&pool->Lock, irql);
        // The descriptor is freed through the global's own address, so the pool's pointer is
        // passed straight to PoolFreeRoutine.
        PoolFreeRoutine(reinterpret_cast<PVOID*>(definition.Pool));
    }
}
