// File and volume information records, directory entries, file-system controls and the file services.
#pragma once

#include "io.h"

// Directory-control requests and their stack flags.
#define IRP_MN_QUERY_DIRECTORY 0x01
// Minor functions of a directory-control request; the SL_ values below are its stack flags.
#define IRP_MN_NOTIFY_CHANGE_DIRECTORY 0x02
// The SL_ flags are separate bits that combine: SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY is 0x03,
// and SL_INDEX_SPECIFIED adds 0x04.
#define SL_RESTART_SCAN 0x01
#define SL_RETURN_SINGLE_ENTRY 0x02
#define SL_INDEX_SPECIFIED 0x04

// File information (FILE_INFORMATION_CLASS).
typedef struct _FILE_BASIC_INFORMATION {
    // The four times are LARGE_INTEGER counts in 100 ns units, the same unit as the kernel's
    // system time.
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;
// The fields take 36 bytes: the four times at 0 to 31 and FileAttributes at 32. The 8-byte
// alignment of LARGE_INTEGER pads this to 40.
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

// AllocationSize is the space reserved for the file and EndOfFile the byte length of its data, so
// the first can exceed the second.
typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
// 8 + 8 + 4 + 1 + 1 = 22 bytes of fields, padded to 24 for the 8-byte alignment of the
// LARGE_INTEGERs.
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

typedef struct _FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
} FILE_INTERNAL_INFORMATION, *PFILE_INTERNAL_INFORMATION;

typedef struct _FILE_EA_INFORMATION {
    ULONG EaSize;
} FILE_EA_INFORMATION, *PFILE_EA_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _FILE_ALLOCATION_INFORMATION {
    LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION, *PFILE_ALLOCATION_INFORMATION;

// Passed to SetInformationFile, TRUE marks the file for deletion, which
// FILE_STANDARD_INFORMATION.DeletePending then reports.
typedef struct _FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

// Variable length. On a 64-bit build ReplaceIfExists sits at 0 and RootDirectory at 8 after
// padding, with FileNameLength at 16 and FileName at 20. A buffer for an n-byte name therefore
// needs 20 + n bytes, not sizeof plus n.
typedef struct _FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;

// FileName starts at offset 4, so a query buffer that must hold an n-byte name needs 4 + n bytes;
// FileNameLength counts bytes.
typedef struct _FILE_NAME_INFORMATION {
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;

// Holds the times and sizes of the basic and standard records in one record; note the order,
// AllocationSize before EndOfFile.
typedef struct _FILE_NETWORK_OPEN_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
} FILE_NETWORK_OPEN_INFORMATION, *PFILE_NETWORK_OPEN_INFORMATION;
// Six LARGE_INTEGERs make 48 bytes and FileAttributes adds 4, padded to 56.
static_assert(sizeof(FILE_NETWORK_OPEN_INFORMATION) == 56);

typedef struct _FILE_ATTRIBUTE_TAG_INFORMATION {
    ULONG FileAttributes;
    ULONG ReparseTag;
} FILE_ATTRIBUTE_TAG_INFORMATION, *PFILE_ATTRIBUTE_TAG_INFORMATION;

// Directory entries (ZwQueryDirectoryFile), each 8-byte aligned, chained by NextEntryOffset (0 ends).
typedef struct _FILE_DIRECTORY_INFORMATION {
    // NextEntryOffset counts bytes from the start of this entry to the next. FileName starts at
    // 64, so an entry with a 10-byte name takes 74 bytes and, rounded up to 8, gets
    // NextEntryOffset 80. Readers must step by NextEntryOffset, never by sizeof.
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_DIRECTORY_INFORMATION, *PFILE_DIRECTORY_INFORMATION;

// Matches FILE_DIRECTORY_INFORMATION through FileNameLength, then adds EaSize at 64, which moves
// FileName to offset 68.
typedef struct _FILE_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    WCHAR FileName[1];
} FILE_FULL_DIR_INFORMATION, *PFILE_FULL_DIR_INFORMATION;

typedef struct _FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    // ShortNameLength is one byte at 68. ShortName, with 2-byte alignment, starts at 70 and is a
    // fixed 24-byte field of 12 WCHARs whatever the short name's length.
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    WCHAR FileName[1];
} FILE_BOTH_DIR_INFORMATION, *PFILE_BOTH_DIR_INFORMATION;
// ShortName ends at 70 + 24 = 94, and a WCHAR needs only 2-byte alignment, so FileName follows
// with no padding.
static_assert(__builtin_offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94);

typedef struct _FILE_ID_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    // FileId needs 8-byte alignment, so two bytes of padding follow ShortName (94 to 96). FileId
    // then ends at 104, where FileName starts.
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_BOTH_DIR_INFORMATION, *PFILE_ID_BOTH_DIR_INFORMATION;
static_assert(__builtin_offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104);

// Names only: FileName sits at offset 12, so an entry with a 6-byte name takes 18 bytes, which
// becomes 24 once aligned for the next entry.
typedef struct _FILE_NAMES_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAMES_INFORMATION, *PFILE_NAMES_INFORMATION;

// Volume information (FS_INFORMATION_CLASS).
typedef struct _FILE_FS_VOLUME_INFORMATION {
    // VolumeLabel starts at 18: the BOOLEAN at 16 leaves one byte of padding before the WCHAR
    // array, so an n-byte label needs 18 + n bytes.
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength;
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];
} FILE_FS_VOLUME_INFORMATION, *PFILE_FS_VOLUME_INFORMATION;

// Bytes per allocation unit are SectorsPerAllocationUnit * BytesPerSector, for example 8 * 512 =
// 4096. Multiply the 64-bit unit counts by that in 64 bits: 2,000,000 units * 4096 is
// 8,192,000,000 bytes, past the 4,294,967,295 a ULONG holds.
typedef struct _FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_SIZE_INFORMATION, *PFILE_FS_SIZE_INFORMATION;
// 8 + 8 + 4 + 4 = 24 bytes, with no padding.
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);

// Uses the same unit arithmetic as FILE_FS_SIZE_INFORMATION but carries two available counts: 8 *
// 3 + 4 + 4 = 32 bytes.
typedef struct _FILE_FS_FULL_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER CallerAvailableAllocationUnits;
    LARGE_INTEGER ActualAvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_FULL_SIZE_INFORMATION, *PFILE_FS_FULL_SIZE_INFORMATION;
static_assert(sizeof(FILE_FS_FULL_SIZE_INFORMATION) == 32);

typedef struct _FILE_FS_DEVICE_INFORMATION {
    DEVICE_TYPE DeviceType;
    ULONG Characteristics;
} FILE_FS_DEVICE_INFORMATION, *PFILE_FS_DEVICE_INFORMATION;

// FileSystemName starts at offset 12 with its length in FileSystemNameLength, and
// FileSystemAttributes holds the FILE_ bits below.
typedef struct _FILE_FS_ATTRIBUTE_INFORMATION {
    ULONG FileSystemAttributes;
    LONG MaximumComponentNameLength;
    ULONG FileSystemNameLength;
    WCHAR FileSystemName[1];
} FILE_FS_ATTRIBUTE_INFORMATION, *PFILE_FS_ATTRIBUTE_INFORMATION;

// Single bits of FileSystemAttributes, tested one by one: a value of 0x83 means case-sensitive
// search, case-preserved names and reparse points.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_FILE_COMPRESSION 0x00000010
#define FILE_VOLUME_QUOTAS 0x00000020
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080

// File-system controls.
#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
// CTL_CODE packs device type, function number, transfer method and required access into one ULONG.
// These codes differ only in the function number, and FSCTL_SET_COMPRESSION and FSCTL_SET_SPARSE
// also differ in the access the handle must have.
#define FSCTL_UNLOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_IS_VOLUME_MOUNTED CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 10, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_GET_COMPRESSION CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 15, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Needs a handle opened with both read-data and write-data access, and its input is a single
// USHORT (two bytes) holding a COMPRESSION_FORMAT_ value.
#define FSCTL_SET_COMPRESSION CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 16, METHOD_BUFFERED, FILE_READ_DATA | FILE_WRITE_DATA)
#define FSCTL_SET_SPARSE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 49, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)

// The USHORT of FSCTL_SET_COMPRESSION and FSCTL_GET_COMPRESSION.
#define COMPRESSION_FORMAT_NONE 0x0000
#define COMPRESSION_FORMAT_DEFAULT 0x0001
#define COMPRESSION_FORMAT_LZNT1 0x0002

// The one-byte input of FSCTL_SET_SPARSE.
typedef struct _FILE_SET_SPARSE_BUFFER {
    BOOLEAN SetSparse;
} FILE_SET_SPARSE_BUFFER, *PFILE_SET_SPARSE_BUFFER;

// ReadFile/WriteFile byte offsets that mean "the current position" and "the end of the file".
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe
// The two values differ only in bit 0, so compare the whole value against each rather than testing
// bits.
#define FILE_WRITE_TO_END_OF_FILE 0xffffffff

// NamedPipe (1) and Mailslot (2) are special objects passed to IoCreateFile as CreateFileType
// alongside InternalParameters; None (0) is the ordinary case.
typedef enum _CREATE_FILE_TYPE { CreateFileTypeNone, CreateFileTypeNamedPipe, CreateFileTypeMailslot } CREATE_FILE_TYPE;

// Opens or creates a file. With a device hint the create request goes to that device (which must be in the
// stack of the named device: STATUS_INVALID_DEVICE_OBJECT_PARAMETER otherwise) instead of the stack's top.
// IO_FORCE_ACCESS_CHECK makes the file system check the caller's token even for a kernel-mode open.
NTKERNELAPI NTSTATUS IoCreateFileSpecifyDeviceObjectHint(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                                         POBJECT_ATTRIBUTES ObjectAttributes,
                                                         PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                                         ULONG FileAttributes, ULONG ShareAccess, ULONG Disposition,
                                                         ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                                                         CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters,
                                                         ULONG Options, PVOID DeviceObject);
// Takes the same arguments as IoCreateFileSpecifyDeviceObjectHint except the device hint.
NTKERNELAPI NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                  PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                  ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer,
                                  ULONG EaLength, CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters,
                                  ULONG Options);

// Declares each service once per prefix, so the Nt and Zw entries keep identical signatures.
// Event, ApcRoutine and ApcContext appear on ReadFile, WriteFile, QueryDirectoryFile and
// FsControlFile only. The #undef frees the macro name after its two uses.
#define FILE_SERVICES(Prefix)                                                                                          \
    NTSYSCALLAPI NTSTATUS Prefix##ReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,                \
                                           PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,             \
                                           ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);                       \
    NTSYSCALLAPI NTSTATUS Prefix##WriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,               \
                                            PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,            \
                                            ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);                      \
    NTSYSCALLAPI NTSTATUS Prefix##QueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,              \
                                                       PVOID FileInformation, ULONG Length,                            \
                                                       FILE_INFORMATION_CLASS FileInformationClass);                   \
    NTSYSCALLAPI NTSTATUS Prefix##SetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,                \
                                                     PVOID FileInformation, ULONG Length,                              \
                                                     FILE_INFORMATION_CLASS FileInformationClass);                     \
    NTSYSCALLAPI NTSTATUS Prefix##QueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,        \
                                                             PVOID FsInformation, ULONG Length,                        \
                                                             FS_INFORMATION_CLASS FsInformationClass);                 \
    NTSYSCALLAPI NTSTATUS Prefix##QueryDirectoryFile(                                                                  \
        HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, \
        PVOID FileInformation, ULONG Length, FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,   \
        PUNICODE_STRING FileName, BOOLEAN RestartScan);                                                                \
    NTSYSCALLAPI NTSTATUS Prefix##FlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);                 \
    NTSYSCALLAPI NTSTATUS Prefix##FsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,           \
                                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, \
                                                PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,        \
                                                ULONG OutputBufferLength);
FILE_SERVICES(Nt)
FILE_SERVICES(Zw)
#undef FILE_SERVICES
NTSYSCALLAPI NTSTATUS ZwOpenFile(HANDLE* FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
