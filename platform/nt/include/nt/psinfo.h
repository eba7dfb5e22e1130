// Process information queries (ntddk.h on Windows).
#pragma once

#include "ps.h"

typedef enum _PROCESSINFOCLASS {
    ProcessBasicInformation = 0,
    // A UNICODE_STRING whose characters (NUL-terminated) follow it in the buffer: the DOS path of the
    // process's program file, empty when the machine knows none.
    ProcessImageFileNameWin32 = 43,
} PROCESSINFOCLASS;

typedef struct _PROCESS_BASIC_INFORMATION {
    NTSTATUS ExitStatus;
    PVOID PebBaseAddress;
    ULONG_PTR AffinityMask;
    KPRIORITY BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
} PROCESS_BASIC_INFORMATION, *PPROCESS_BASIC_INFORMATION;
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

NTSYSCALLAPI NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                                PVOID ProcessInformation, ULONG ProcessInformationLength,
                                                PULONG ReturnLength);
NTSYSCALLAPI NTSTATUS NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                                PVOID ProcessInformation, ULONG ProcessInformationLength,
                                                PULONG ReturnLength);
