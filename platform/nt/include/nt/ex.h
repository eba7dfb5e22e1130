// Executive: pool, lookaside lists, work items.
#pragma once

#include "ke.h"

// NonPagedPool and NonPagedPoolExecute share the value 0. The Nx types add 512
// (POOL_NX_ALLOCATION), so NonPagedPoolNxCacheAligned is 512 + 4 = 516.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// These bit flags are for ExAllocatePool2 only. Their values differ from POOL_TYPE, so the two
// kinds are not interchangeable.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000004ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// These bits are ORed onto a POOL_TYPE value, never onto POOL_FLAGS.
#define POOL_NX_ALLOCATION 512
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16

// ExAllocatePoolWithTag takes a POOL_TYPE, while ExAllocatePool2 takes POOL_FLAGS. Both take the
// same ULONG tag that ExFreePoolWithTag receives.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);

// Lookaside lists.
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID (*PFREE_FUNCTION)(PVOID Buffer);

// The header is 16 bytes, either two ULONGLONGs or the HeaderX64 view of the first entry, depth
// and sequence. ExQueryDepthSList reads Depth through that view.
typedef union _SLIST_HEADER {
    struct {
        ULONGLONG Alignment;
        ULONGLONG Region;
    };
    struct {
        PSINGLE_LIST_ENTRY Next;
        USHORT Depth;
        USHORT Sequence;
    } HeaderX64;
} SLIST_HEADER, *PSLIST_HEADER;

// Allocate and Free hold the routines given to ExInitializeNPagedLookasideList. Size is the fixed
// entry size the list hands out.
typedef struct _GENERAL_LOOKASIDE {
    SLIST_HEADER ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LIST_ENTRY ListEntry;
    ULONG LastTotalAllocates;
    ULONG LastAllocateMisses;
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
    KSPIN_LOCK Lock;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

NTKERNELAPI VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                 PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                 USHORT Depth);
NTKERNELAPI VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// S-lists (not interlocked here: callers hold their own lock).
NTKERNELAPI PSINGLE_LIST_ENTRY RtlpPopEntrySList(PSLIST_HEADER ListHead);
NTKERNELAPI PSINGLE_LIST_ENTRY RtlpPushEntrySList(PSLIST_HEADER ListHead, PSINGLE_LIST_ENTRY Entry);
// This reads the depth stored in the header without taking any lock, so the result is only as
// current as the caller's own locking makes it.
FORCEINLINE USHORT ExQueryDepthSList(PSLIST_HEADER ListHead) { return ListHead->HeaderX64.Depth; }

// Work items of the system worker threads.
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;
// This is a function type. The pointer type is declared separately just below.
typedef VOID WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;
typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;
// The do/while(0) wrapper makes the macro one statement, so it works after an unbraced if.
// Clearing List.Flink marks the item as not yet linked into a queue.
#define ExInitializeWorkItem(Item, Routine, Context)                                                                   \
    do {                                                                                                               \
        (Item)->WorkerRoutine = (Routine);                                                                             \
        (Item)->Parameter = (Context);                                                                                 \
        (Item)->List.Flink = nullptr;                                                                                  \
    } while (0)
NTKERNELAPI VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);
