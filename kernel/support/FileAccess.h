// Opening files with kernel handles, file details, direct reads.
#pragma once

#include "OwnedUnicodeString.h"

// The rights to open a folder for listing its entries.
constexpr ACCESS_MASK FILE_LIST_ACCESS =
    SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_EA | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

constexpr ULONG OPEN_FLAG_ALLOCATION_SIZE = 0x1; // OpenFileInSystem: AllocationSize is given

// Opens Path through IoCreateFileSpecifyDeviceObjectHint with a kernel, case-insensitive, synchronous open.
// The handle is a kernel handle even on a thread that came from user mode (IO_NO_PARAMETER_CHECKING);
// IO_FORCE_ACCESS_CHECK in IoOptions still checks the calling thread's rights to the path.
// A drive-form path ("C:\...") goes through the letter's link first (STATUS_OBJECT_NAME_INVALID when that
// fails). FILE_SUPERSEDE and FILE_CREATE .. FILE_OVERWRITE_IF may be used without an out handle (the file is
// then closed at once); any other disposition needs it (STATUS_INVALID_PARAMETER).
NTSTATUS OpenFileInSystem(PCUNICODE_STRING Path, PDEVICE_OBJECT DeviceHint, ULONG Disposition,
                          PLARGE_INTEGER AllocationSize, PVOID Reserved, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                          ULONG CreateOptions, ULONG IoOptions, ULONG Flags, PHANDLE Handle, PVOID Reserved2);

// Opens an existing non-directory file: all access when Write, else read access (a directory:
// STATUS_FILE_IS_A_DIRECTORY).
NTSTATUS OpenFileByName(PCUNICODE_STRING Path, PVOID Reserved, BOOLEAN Write, ULONG ShareAccess, PHANDLE Handle,
                        PDEVICE_OBJECT DeviceHint);

constexpr ULONG FILE_DETAILS_DIRECTORY = 0x1;
constexpr ULONG FILE_DETAILS_DELETE_PENDING = 0x2;

struct FileDetails {
    ULONG Flags;
    ULONGLONG FileId;
    ULONG FileAttributes;
    ULONG NumberOfLinks;
    ULONGLONG CreationTime;
    ULONGLONG LastAccessTime;
    ULONGLONG LastWriteTime;
    ULONGLONG ChangeTime;
    ULONGLONG EndOfFile;
    ULONGLONG AllocationSize;
    ULONG EaSize;
};

// Basic, standard, EA and internal information of an open file, in that order; the first failure is returned.
NTSTATUS QueryFileDetails(HANDLE Handle, FileDetails* Details);

// Reads Length bytes at Offset with one read request (or the fast-I/O path of a cached file). Without
// intermediate buffering the offset and length must be sector multiples (STATUS_INVALID_PARAMETER_MIX).
// The byte count is stored whenever BytesRead is given, also on failure.
NTSTATUS ReadFileDirect(PFILE_OBJECT FileObject, PVOID Reserved, PVOID Reserved2, LONGLONG Offset, PVOID Buffer,
                        ULONG Length, PULONG BytesRead);

// Locks the MDL's pages for write access.
NTSTATUS ProbeAndLockPagesSafe(PMDL Mdl);
