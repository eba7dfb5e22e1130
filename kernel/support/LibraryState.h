// The support library's per-driver state: allocator routines and the lookaside pools.
//
// Written only by InitHelperLibrary and ShutdownHelperLibrary (on the driver-entry thread, before any other
// thread of the driver exists) and read without locks by everything else.
#pragma once

#include <ntddk.h>

struct OwnedUnicodeString;
struct LookasidePool;

typedef PVOID (*POOL_ALLOCATE_ROUTINE)(ULONGLONG Size, ULONG Tag, ULONG PoolType);
typedef VOID (*POOL_FREE_ROUTINE)(PVOID* Block);

// Installed by InitHelperLibrary; every block of the driver goes through these two.
extern POOL_ALLOCATE_ROUTINE PoolAllocateRoutine;
extern POOL_FREE_ROUTINE PoolFreeRoutine;

PVOID AllocatePoolBlock(ULONGLONG Size, ULONG Tag, ULONG PoolType);
VOID FreePoolBlock(PVOID* Block);

// The tagged object-reference routines of the kernel, each NULL when the kernel does not export it.
typedef LONG_PTR (*OB_REFERENCE_WITH_TAG)(PVOID Object, ULONG Tag);
typedef NTSTATUS (*OB_REFERENCE_BY_HANDLE_WITH_TAG)(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                    KPROCESSOR_MODE AccessMode, ULONG Tag, PVOID* Object,
                                                    POBJECT_HANDLE_INFORMATION HandleInformation);
extern OB_REFERENCE_WITH_TAG ReferenceWithTagRoutine;
extern OB_REFERENCE_WITH_TAG DereferenceWithTagRoutine;
extern OB_REFERENCE_BY_HANDLE_WITH_TAG ReferenceByHandleWithTagRoutine;

// The driver's identity.
extern PDRIVER_OBJECT DriverObject;
extern OwnedUnicodeString* ServiceKeyPath;  // "\Registry\Machine\System\CurrentControlSet\Services\<service>"
extern OwnedUnicodeString* DriverImagePath; // the driver file in canonical device form
extern PVOID KernelCodeAddress;             // the I/O manager's default dispatch routine, inside the kernel

// The System process: referenced object, kernel handle and its basic information.
extern PEPROCESS SystemProcess;
extern HANDLE SystemProcessHandle;
extern PROCESS_BASIC_INFORMATION SystemProcessInformation;

// Module records: ntdll's image record and the record of the module holding KernelCodeAddress.
extern PVOID NtdllImageRecord;
extern PVOID KernelModuleName;

// System paths, all in device form.
extern OwnedUnicodeString* SystemVolumeName;    // NT name of the system volume's storage device
extern OwnedUnicodeString* SystemVolumeDosName; // its drive letter and colon
extern OwnedUnicodeString* SystemRootPath;      // the Windows directory
extern OwnedUnicodeString* System32Path;
extern OwnedUnicodeString* DriversPath;

// The fixed-size block pools: 16 bytes (table and queue holders), 40 bytes (mapping records), 48 bytes
// (chain records).
extern LookasidePool* HolderPool;
extern LookasidePool* MappingPool;
extern LookasidePool* ChainPool;
