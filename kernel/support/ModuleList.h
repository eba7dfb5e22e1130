// Module lists: the kernel's loaded modules, ntdll's image record and the module that holds an address.
#pragma once

#include "LibraryState.h"

// One module of a collected list; the two names are counted strings stored in the same block.
struct ModuleRecord {
    PVOID ImageBase;
    ULONG ImageSize;
    PVOID EntryPoint;
    USHORT LoadCount;
    PVOID SectionPointer;
    ULONG_PTR Zero;
    PUNICODE_STRING FullPath;
    PUNICODE_STRING FileName;
};

// ntdll's image record (tag "Xdll"), the two names' characters behind it.
struct NtdllImage {
    PVOID ImageBase; // the image base, or the section's entry address
    ULONG ImageSize;
    PVOID EntryPoint;
    USHORT LoadCount;
    ULONG Flags;
    UNICODE_STRING FullPath;
    UNICODE_STRING FileName;
};

// The loader entries of the list entered at ListHead (the driver's own entry standing in for one without
// a base or names), ntdll's record first when there is one, in one block. STATUS_NO_MORE_ENTRIES for an
// empty list, STATUS_INVALID_PARAMETER for a broken link.
NTSTATUS CollectModuleList(PLIST_ENTRY ListHead, BOOLEAN KernelList, ModuleRecord** Modules, ULONG* Count);

// The kernel's loaded modules (only for SystemProcess), walked while holding the loaded-module list's
// resource shared inside a critical region, so a driver loading or unloading cannot change it meanwhile.
NTSTATUS GetProcessModuleList(PEPROCESS Process, ModuleRecord** Modules, ULONG* Count);

// NtdllImageRecord from the image section of "\SystemRoot\System32\ntdll.dll".
NTSTATUS QueryNtdllImageInformation();

// NtdllImageRecord: the loaded module matching "*\System32\ntdll.dll", else the image section.
// STATUS_REINITIALIZATION_NEEDED while System32Path has not been built.
NTSTATUS FindNtdllModule();

// KernelModuleName: the record of the loaded module holding Address, with its names. STATUS_DLL_NOT_FOUND
// when none holds it.
NTSTATUS FindModuleByAddress(PVOID Reserved, PVOID Address);
