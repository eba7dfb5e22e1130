// The support library's per-driver state (see LibraryState.h).
#include "LibraryState.h"

// These stay NULL until InitHelperLibrary installs them, and the tables, pools and name routines
// call them without checking.
POOL_ALLOCATE_ROUTINE PoolAllocateRoutine;
POOL_FREE_ROUTINE PoolFreeRoutine;

OB_REFERENCE_WITH_TAG ReferenceWithTagRoutine;
OB_REFERENCE_WITH_TAG DereferenceWithTagRoutine;
OB_REFERENCE_BY_HANDLE_WITH_TAG ReferenceByHandleWithTagRoutine;

PDRIVER_OBJECT DriverObject;
OwnedUnicodeString* ServiceKeyPath;
OwnedUnicodeString* DriverImagePath;
PVOID KernelCodeAddress;

PEPROCESS SystemProcess;
HANDLE SystemProcessHandle;
PROCESS_BASIC_INFORMATION SystemProcessInformation;

PVOID NtdllImageRecord;
PVOID KernelModuleName;

OwnedUnicodeString* SystemVolumeName;
OwnedUnicodeString* SystemVolumeDosName;
OwnedUnicodeString* SystemRootPath;
OwnedUnicodeString* System32Path;
OwnedUnicodeString* DriversPath;

// As namespace-scope objects these start NULL, which lets DeleteLookasidePools skip pools that
// CreateLookasidePools never made.
LookasidePool* HolderPool;
LookasidePool* MappingPool;
LookasidePool* ChainPool;
