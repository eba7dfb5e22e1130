// Section objects: image sections of executable files (their image information can be queried), data
// sections and views of files.
#pragma once

#include <ntdef.h>

#define SECTION_QUERY 0x0001
#define SECTION_MAP_WRITE 0x0002
#define SECTION_MAP_READ 0x0004
#define SECTION_MAP_EXECUTE 0x0008
#define SECTION_ALL_ACCESS 0x000F001F
#define SEC_FILE 0x00800000
#define SEC_IMAGE 0x01000000
#define SEC_RESERVE 0x04000000
#define SEC_COMMIT 0x08000000
#define SEC_NOCACHE 0x10000000
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04

typedef enum _SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 } SECTION_INHERIT;

typedef enum _SECTION_INFORMATION_CLASS { SectionBasicInformation, SectionImageInformation } SECTION_INFORMATION_CLASS;

typedef struct _SECTION_BASIC_INFORMATION {
    PVOID BaseAddress;
    ULONG AllocationAttributes;
    LARGE_INTEGER MaximumSize;
} SECTION_BASIC_INFORMATION, *PSECTION_BASIC_INFORMATION;
static_assert(sizeof(SECTION_BASIC_INFORMATION) == 24);

typedef struct _SECTION_IMAGE_INFORMATION {
    PVOID TransferAddress;
    ULONG ZeroBits;
    SIZE_T MaximumStackSize;
    SIZE_T CommittedStackSize;
    ULONG SubSystemType;
    USHORT SubSystemMinorVersion;
    USHORT SubSystemMajorVersion;
    USHORT MajorOperatingSystemVersion;
    USHORT MinorOperatingSystemVersion;
    USHORT ImageCharacteristics;
    USHORT DllCharacteristics;
    USHORT Machine;
    BOOLEAN ImageContainsCode;
    UCHAR ImageFlags;
    ULONG LoaderFlags;
    ULONG ImageFileSize;
    ULONG CheckSum;
} SECTION_IMAGE_INFORMATION, *PSECTION_IMAGE_INFORMATION;
static_assert(sizeof(SECTION_IMAGE_INFORMATION) == 64);

// SEC_IMAGE of a file handle opened for reading: the file must hold a PE image (STATUS_INVALID_IMAGE_NOT_MZ,
// STATUS_INVALID_IMAGE_FORMAT otherwise). SEC_COMMIT or SEC_RESERVE of a host file handle: a data section
// over the file (PAGE_READONLY needs read access, PAGE_READWRITE read and write access; MaximumSize 0: the
// file's size; a larger size extends a file mapped read-write); its views are shared mappings of the file,
// so writes through a view reach it. Sections not backed by a file, and named sections: STATUS_NOT_IMPLEMENTED.
NTSYSCALLAPI NTSTATUS ZwCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, PLARGE_INTEGER MaximumSize,
                                      ULONG SectionPageProtection, ULONG AllocationAttributes, HANDLE FileHandle);
// Views of data sections only, at an address of the system's choosing (*BaseAddress NULL), in the given
// process's user address space; SectionOffset is rounded down to 64 KiB and ViewSize (0: to the section's
// end) up to whole pages, and both are handed back.
NTSYSCALLAPI NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                                         ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                                         PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition, ULONG AllocationType,
                                         ULONG Win32Protect);
NTSYSCALLAPI NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);
NTSYSCALLAPI NTSTATUS ZwQuerySection(HANDLE SectionHandle, SECTION_INFORMATION_CLASS SectionInformationClass,
                                     PVOID SectionInformation, SIZE_T SectionInformationLength, PSIZE_T ReturnLength);
