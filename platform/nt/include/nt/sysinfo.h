// System information queries: the loaded-module list, the memory manager's page counts and the NUMA nodes.
#pragma once

#include <ntdef.h>

// The values are set explicitly, and only these four classes are named.
typedef enum _SYSTEM_INFORMATION_CLASS {
    SystemBasicInformation = 0,
    SystemPerformanceInformation = 2,
    SystemModuleInformation = 11,
    SystemNumaProcessorMap = 21,
} SYSTEM_INFORMATION_CLASS;

// FullPathName is an 8-bit string, and OffsetToFileName is the index where its file name starts:
// for "\SystemRoot\system32\drivers\x.sys" it is 29, pointing at "x.sys".
typedef struct _RTL_PROCESS_MODULE_INFORMATION {
    HANDLE Section;
    PVOID MappedBase;
    PVOID ImageBase;
    ULONG ImageSize;
    ULONG Flags;
    USHORT LoadOrderIndex;
    USHORT InitOrderIndex;
    USHORT LoadCount;
    USHORT OffsetToFileName;
    UCHAR FullPathName[256];
} RTL_PROCESS_MODULE_INFORMATION, *PRTL_PROCESS_MODULE_INFORMATION;
// 8 + 8 + 8 + 4 + 4 + 4 × 2 + 256 = 296 bytes.
static_assert(sizeof(RTL_PROCESS_MODULE_INFORMATION) == 296);

// NumberOfModules is followed by that many entries; Modules[1] declares only the first. Padding
// puts the array at offset 8, so n modules need 8 + 296 × n bytes, 896 for three.
typedef struct _RTL_PROCESS_MODULES {
    ULONG NumberOfModules;
    RTL_PROCESS_MODULE_INFORMATION Modules[1];
} RTL_PROCESS_MODULES, *PRTL_PROCESS_MODULES;

// SystemPerformanceInformation. AvailablePages is the count of physical pages free for allocation (free,
// zeroed and standby lists); the other counters are kept where the machine has something to count.
typedef struct _SYSTEM_PERFORMANCE_INFORMATION {
    LARGE_INTEGER IdleProcessTime;
    LARGE_INTEGER IoReadTransferCount;
    LARGE_INTEGER IoWriteTransferCount;
    LARGE_INTEGER IoOtherTransferCount;
    ULONG IoReadOperationCount;
    ULONG IoWriteOperationCount;
    ULONG IoOtherOperationCount;
    // This is a count of pages, not bytes; multiply by the page size to get memory.
    ULONG AvailablePages;
    SIZE_T CommittedPages;
    SIZE_T CommitLimit;
    SIZE_T PeakCommitment;
    ULONG PageFaultCount;
    ULONG CopyOnWriteCount;
    ULONG TransitionCount;
    ULONG CacheTransitionCount;
    ULONG DemandZeroCount;
    ULONG PageReadCount;
    ULONG PageReadIoCount;
    ULONG CacheReadCount;
    ULONG CacheIoCount;
    ULONG DirtyPagesWriteCount;
    ULONG DirtyWriteIoCount;
    ULONG MappedPagesWriteCount;
    ULONG MappedWriteIoCount;
    ULONG PagedPoolPages;
    ULONG NonPagedPoolPages;
    ULONG PagedPoolAllocs;
    ULONG PagedPoolFrees;
    ULONG NonPagedPoolAllocs;
    ULONG NonPagedPoolFrees;
    ULONG FreeSystemPtes;
    ULONG ResidentSystemCodePage;
    ULONG TotalSystemDriverPages;
    ULONG TotalSystemCodePages;
    ULONG NonPagedPoolLookasideHits;
    ULONG PagedPoolLookasideHits;
    ULONG AvailablePagedPoolPages;
    ULONG ResidentSystemCachePage;
    ULONG ResidentPagedPoolPage;
    ULONG ResidentSystemDriverPage;
    ULONG CcFastReadNoWait;
    ULONG CcFastReadWait;
    ULONG CcFastReadResourceMiss;
    ULONG CcFastReadNotPossible;
    ULONG CcFastMdlReadNoWait;
    ULONG CcFastMdlReadWait;
    ULONG CcFastMdlReadResourceMiss;
    ULONG CcFastMdlReadNotPossible;
    ULONG CcMapDataNoWait;
    ULONG CcMapDataWait;
    ULONG CcMapDataNoWaitMiss;
    ULONG CcMapDataWaitMiss;
    ULONG CcPinMappedDataCount;
    ULONG CcPinReadNoWait;
    ULONG CcPinReadWait;
    ULONG CcPinReadNoWaitMiss;
    ULONG CcPinReadWaitMiss;
    ULONG CcCopyReadNoWait;
    ULONG CcCopyReadWait;
    ULONG CcCopyReadNoWaitMiss;
    ULONG CcCopyReadWaitMiss;
    ULONG CcMdlReadNoWait;
    ULONG CcMdlReadWait;
    ULONG CcMdlReadNoWaitMiss;
    ULONG CcMdlReadWaitMiss;
    ULONG CcReadAheadIos;
    ULONG CcLazyWriteIos;
    ULONG CcLazyWritePages;
    ULONG CcDataFlushes;
    ULONG CcDataPages;
    ULONG ContextSwitches;
    ULONG FirstLevelTbFills;
    ULONG SecondLevelTbFills;
    ULONG SystemCalls;
} SYSTEM_PERFORMANCE_INFORMATION, *PSYSTEM_PERFORMANCE_INFORMATION;
// These checks pin the layout the callers read: 32 bytes of LARGE_INTEGERs and three ULONGs put
// AvailablePages at 0x2C, and the three SIZE_T fields after it, aligned to 0x30, end at 0x48.
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, AvailablePages) == 0x2C);
static_assert(offsetof(SYSTEM_PERFORMANCE_INFORMATION, PageFaultCount) == 0x48);
static_assert(sizeof(SYSTEM_PERFORMANCE_INFORMATION) == 0x148);

// SystemNumaProcessorMap: the highest node number and, per node, the processors that belong to it (every
// processor of the machine is on node 0).
#define MAXIMUM_NODE_COUNT 64
// An 8-byte mask of processors plus the group number and padding gives 16 bytes.
typedef struct _GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;
static_assert(sizeof(GROUP_AFFINITY) == 16);

// Which union member is valid depends on the class queried; the processor map fills the
// GROUP_AFFINITY array. Each array is 1024 bytes (64 × 16 and 128 × 8), so the record is 8 + 1024
// = 1032 bytes.
typedef struct _SYSTEM_NUMA_INFORMATION {
    ULONG HighestNodeNumber;
    ULONG Reserved;
    union {
        GROUP_AFFINITY ActiveProcessorsGroupAffinity[MAXIMUM_NODE_COUNT];
        ULONGLONG AvailableMemory[MAXIMUM_NODE_COUNT];
        ULONGLONG Pad[MAXIMUM_NODE_COUNT * 2];
    };
} SYSTEM_NUMA_INFORMATION, *PSYSTEM_NUMA_INFORMATION;
static_assert(sizeof(SYSTEM_NUMA_INFORMATION) == 1032);

// A buffer shorter than the class's record: STATUS_INFO_LENGTH_MISMATCH with the needed length in
// ReturnLength (SystemModuleInformation: the length the current list needs).
NTSYSCALLAPI NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                               ULONG SystemInformationLength, PULONG ReturnLength);
// This is the user-mode form of the same query. The module list can grow between a sizing call and
// the real call, so a caller retries with the new ReturnLength until the call succeeds.
NTSYSCALLAPI NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                               ULONG SystemInformationLength, PULONG ReturnLength);
