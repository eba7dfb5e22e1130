// Disk device controls and their records.
#pragma once

#include "wdm.h"

// Every control below has this device type, which CTL_CODE shifts left by 16, so each code starts
// at 0x70000.
#define IOCTL_DISK_BASE 0x00000007

// CTL_CODE packs (DeviceType << 16) | (Access << 14) | (Function << 2) | Method. For example,
// GET_PARTITION_INFO is 0x70000 | (FILE_READ_ACCESS 1 << 14 = 0x4000) | (1 << 2 = 0x4) = 0x74004,
// the value the asserts at the end check.
#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_SET_PARTITION_INFO                                                                                  \
    CTL_CODE(IOCTL_DISK_BASE, 0x0002, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT CTL_CODE(IOCTL_DISK_BASE, 0x0003, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0005, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_IS_WRITABLE CTL_CODE(IOCTL_DISK_BASE, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO_EX CTL_CODE(IOCTL_DISK_BASE, 0x0012, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_SET_CACHE_INFORMATION                                                                               \
    CTL_CODE(IOCTL_DISK_BASE, 0x0036, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
// METHOD_NEITHER puts 3 in the low bits: 0x100 << 2 = 0x400, giving 0x70403. The driver then
// receives the caller's buffers without the I/O manager copying them.
#define IOCTL_DISK_INTERNAL_SET_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0100, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_DISK_INTERNAL_CLEAR_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0101, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_MEDIA_REMOVAL CTL_CODE(IOCTL_DISK_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_EJECT_MEDIA CTL_CODE(IOCTL_DISK_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_MEDIA_TYPES CTL_CODE(IOCTL_DISK_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Function numbers here are not in numeric order. Each code is pinned by an assert below, so a new
// control needs an unused function number.
#define IOCTL_DISK_SET_DRIVE_LAYOUT                                                                                    \
    CTL_CODE(IOCTL_DISK_BASE, 0x0004, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_SET_PARTITION_INFO_EX                                                                               \
    CTL_CODE(IOCTL_DISK_BASE, 0x0013, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX CTL_CODE(IOCTL_DISK_BASE, 0x0014, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_SET_DRIVE_LAYOUT_EX                                                                                 \
    CTL_CODE(IOCTL_DISK_BASE, 0x0015, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_CREATE_DISK CTL_CODE(IOCTL_DISK_BASE, 0x0016, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX CTL_CODE(IOCTL_DISK_BASE, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_UPDATE_DRIVE_SIZE                                                                                   \
    CTL_CODE(IOCTL_DISK_BASE, 0x0032, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_GET_CACHE_INFORMATION CTL_CODE(IOCTL_DISK_BASE, 0x0035, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_DELETE_DRIVE_LAYOUT                                                                                 \
    CTL_CODE(IOCTL_DISK_BASE, 0x0040, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_DISK_UPDATE_PROPERTIES CTL_CODE(IOCTL_DISK_BASE, 0x0050, METHOD_BUFFERED, FILE_ANY_ACCESS)

// MBR partition types.
#define PARTITION_ENTRY_UNUSED 0x00
#define PARTITION_FAT_12 0x01
#define PARTITION_XENIX_1 0x02
#define PARTITION_XENIX_2 0x03
#define PARTITION_FAT_16 0x04
#define PARTITION_EXTENDED 0x05
#define PARTITION_HUGE 0x06
#define PARTITION_IFS 0x07
#define PARTITION_OS2BOOTMGR 0x0A
#define PARTITION_FAT32 0x0B
#define PARTITION_FAT32_XINT13 0x0C
#define PARTITION_XINT13 0x0E
#define PARTITION_XINT13_EXTENDED 0x0F
#define PARTITION_MSFT_RECOVERY 0x27
#define PARTITION_PREP 0x41
#define PARTITION_LDM 0x42
#define PARTITION_DM 0x54
#define PARTITION_EZDRIVE 0x55
#define PARTITION_UNIX 0x63
#define PARTITION_SPACES 0xE7
#define PARTITION_GPT 0xEE
#define PARTITION_SYSTEM 0xEF
// The high bit that IsFTPartition requires. The low bits still name the base type.
#define PARTITION_NTFT 0x80
// IsFTPartition clears both top bits with ~VALID_NTFT before comparing. 0x86 gives 0x06
// (PARTITION_HUGE) and 0xC7 gives 0x07 (PARTITION_IFS), and both pass; 0x85 gives
// PARTITION_EXTENDED and fails.
#define VALID_NTFT 0xC0

// An entry that only holds further entries (the extended partition of an MBR).
#define IsContainerPartition(PartitionType)                                                                            \
    (((PartitionType) == PARTITION_EXTENDED) || ((PartitionType) == PARTITION_XINT13_EXTENDED))
// A type whose partitions Windows' basic file systems use.
#define IsFTPartition(PartitionType)                                                                                   \
    (((PartitionType)&PARTITION_NTFT) &&                                                                               \
     (((PartitionType) & ~VALID_NTFT) == PARTITION_FAT_12 || ((PartitionType) & ~VALID_NTFT) == PARTITION_FAT_16 ||    \
      ((PartitionType) & ~VALID_NTFT) == PARTITION_HUGE || ((PartitionType) & ~VALID_NTFT) == PARTITION_IFS ||         \
      ((PartitionType) & ~VALID_NTFT) == PARTITION_FAT32 ||                                                            \
      ((PartitionType) & ~VALID_NTFT) == PARTITION_FAT32_XINT13 ||                                                     \
      ((PartitionType) & ~VALID_NTFT) == PARTITION_XINT13))
// Accepts the listed basic types, either plain or with PARTITION_NTFT set. For example, 0x0B and
// 0x8B pass, while 0x05, 0x27 and 0xEE do not. The argument is evaluated many times, so pass
// nothing with side effects.
#define IsRecognizedPartition(PartitionType)                                                                           \
    (IsFTPartition(PartitionType) || (PartitionType) == PARTITION_FAT_12 || (PartitionType) == PARTITION_FAT_16 ||     \
     (PartitionType) == PARTITION_HUGE || (PartitionType) == PARTITION_IFS || (PartitionType) == PARTITION_FAT32 ||    \
     (PartitionType) == PARTITION_FAT32_XINT13 || (PartitionType) == PARTITION_XINT13)

// Only three values are declared, but a driver may answer with another number, so a switch on this
// type needs a default.
typedef enum _MEDIA_TYPE {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
} MEDIA_TYPE,
    *PMEDIA_TYPE;

// The size this describes is Cylinders * TracksPerCylinder * SectorsPerTrack * BytesPerSector. For
// example, 1024 * 255 * 63 * 512 = 8,422,686,720 bytes.
typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

// The MBR-only form: offsets and lengths are in bytes, HiddenSectors in sectors. Four
// BOOLEAN-sized fields after 24 bytes, padded to 8, make 32.
typedef struct _PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG HiddenSectors;
    ULONG PartitionNumber;
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
} PARTITION_INFORMATION, *PPARTITION_INFORMATION;

// Variable length: 8 bytes plus 32 per entry, so four entries take 136 bytes.
typedef struct _DRIVE_LAYOUT_INFORMATION {
    ULONG PartitionCount;
    ULONG Signature;
    PARTITION_INFORMATION PartitionEntry[1];
} DRIVE_LAYOUT_INFORMATION, *PDRIVE_LAYOUT_INFORMATION;

// Chooses which member of the Mbr or Gpt unions below is read. PARTITION_STYLE_RAW is a disk with
// neither table.
typedef enum _PARTITION_STYLE {
    PARTITION_STYLE_MBR = 0,
    PARTITION_STYLE_GPT = 1,
    PARTITION_STYLE_RAW = 2
} PARTITION_STYLE;

typedef struct _PARTITION_INFORMATION_MBR {
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    ULONG HiddenSectors;
    GUID PartitionId;
} PARTITION_INFORMATION_MBR, *PPARTITION_INFORMATION_MBR;

// Name holds 36 UTF-16 characters in 72 bytes, so the record is 16 + 16 + 8 + 72 = 112.
typedef struct _PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    ULONG64 Attributes;
    WCHAR Name[36];
} PARTITION_INFORMATION_GPT, *PPARTITION_INFORMATION_GPT;

// 144 bytes: the style (4), 4 bytes of padding, two offsets (16), the number (4), two BOOLEANs and
// 2 bytes of padding make 32. The union then takes Gpt's 112 bytes.
typedef struct _PARTITION_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
} PARTITION_INFORMATION_EX, *PPARTITION_INFORMATION_EX;

typedef struct _DRIVE_LAYOUT_INFORMATION_MBR {
    ULONG Signature;
    ULONG CheckSum;
} DRIVE_LAYOUT_INFORMATION_MBR, *PDRIVE_LAYOUT_INFORMATION_MBR;

typedef struct _DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    LARGE_INTEGER StartingUsableOffset;
    LARGE_INTEGER UsableLength;
    ULONG MaxPartitionCount;
} DRIVE_LAYOUT_INFORMATION_GPT, *PDRIVE_LAYOUT_INFORMATION_GPT;

// A disk's partitions. An MBR layout lists its tables in groups of four entries: the master boot record's,
// then each extended boot record's (its logical partition, the link to the next one, two unused).
typedef struct _DRIVE_LAYOUT_INFORMATION_EX {
    // A ULONG here where the other records use PARTITION_STYLE: both are 4 bytes, and it takes the
    // same PARTITION_STYLE_* values.
    ULONG PartitionStyle;
    // The buffer holds 48 bytes plus 144 per entry. Four entries take 624 bytes; an MBR disk with
    // two logical partitions lists 12 entries and takes 1776.
    ULONG PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    };
    // The first entry is declared and the rest follow it, so sizeof covers exactly one entry.
    PARTITION_INFORMATION_EX PartitionEntry[1];
} DRIVE_LAYOUT_INFORMATION_EX, *PDRIVE_LAYOUT_INFORMATION_EX;

typedef struct _CREATE_DISK_MBR {
    ULONG Signature;
} CREATE_DISK_MBR, *PCREATE_DISK_MBR;

typedef struct _CREATE_DISK_GPT {
    GUID DiskId;
    ULONG MaxPartitionCount;
} CREATE_DISK_GPT, *PCREATE_DISK_GPT;

// 24 bytes: the style (4) plus the Gpt member's GUID and count (20). Every member here is 4-byte
// aligned, so no padding follows.
typedef struct _CREATE_DISK {
    PARTITION_STYLE PartitionStyle;
    union {
        CREATE_DISK_MBR Mbr;
        CREATE_DISK_GPT Gpt;
    };
} CREATE_DISK, *PCREATE_DISK;

// Only the type byte of an MBR entry can be set this way.
typedef struct _SET_PARTITION_INFORMATION {
    UCHAR PartitionType;
} SET_PARTITION_INFORMATION, *PSET_PARTITION_INFORMATION;
typedef SET_PARTITION_INFORMATION SET_PARTITION_INFORMATION_MBR;
// A GPT entry is set with the full record: type, id, attributes and name.
typedef PARTITION_INFORMATION_GPT SET_PARTITION_INFORMATION_GPT;

// 120 bytes: the Gpt member's ULONG64 forces 8-byte alignment, so 4 bytes of padding follow the
// style before the 112-byte union.
typedef struct _SET_PARTITION_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    union {
        SET_PARTITION_INFORMATION_MBR Mbr;
        SET_PARTITION_INFORMATION_GPT Gpt;
    };
} SET_PARTITION_INFORMATION_EX, *PSET_PARTITION_INFORMATION_EX;

// DiskGeometryGetDetect steps over this record by its SizeOfPartitionInfo, not by sizeof. The
// record is 24 bytes: 8 for size and style, 16 for the union.
typedef struct _DISK_PARTITION_INFO {
    ULONG SizeOfPartitionInfo;
    PARTITION_STYLE PartitionStyle;
    union {
        struct {
            ULONG Signature;
            ULONG CheckSum;
        } Mbr;
        struct {
            GUID DiskId;
        } Gpt;
    };
} DISK_PARTITION_INFO, *PDISK_PARTITION_INFO;

typedef enum _DETECTION_TYPE { DetectNone, DetectInt13, DetectExInt13 } DETECTION_TYPE;

// 16 bytes: a USHORT, 2 bytes of padding, a ULONG, three USHORTs and 2 trailing bytes of padding.
typedef struct _DISK_INT13_INFO {
    USHORT DriveSelect;
    ULONG MaxCylinders;
    USHORT SectorsPerTrack;
    USHORT MaxHeads;
    USHORT NumberDrives;
} DISK_INT13_INFO, *PDISK_INT13_INFO;

// ExSectorsPerDrive falls on offset 16 with no padding, and 4 trailing bytes bring the record to
// 32.
typedef struct _DISK_EX_INT13_INFO {
    USHORT ExBufferSize;
    USHORT ExFlags;
    ULONG ExCylinders;
    ULONG ExHeads;
    ULONG ExSectorsPerTrack;
    ULONG64 ExSectorsPerDrive;
    USHORT ExSectorSize;
    USHORT ExReserved;
} DISK_EX_INT13_INFO, *PDISK_EX_INT13_INFO;

// The union's single member holds both records side by side, Int13 at offset 8 and ExInt13 at 24,
// for 56 bytes in all.
typedef struct _DISK_DETECTION_INFO {
    ULONG SizeOfDetectionInfo;
    DETECTION_TYPE DetectionType;
    union {
        struct {
            DISK_INT13_INFO Int13;
            DISK_EX_INT13_INFO ExInt13;
        };
    };
} DISK_DETECTION_INFO, *PDISK_DETECTION_INFO;

// IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: the geometry and size, then (when the output has room) the partition
// information and the detection information in Data.
typedef struct _DISK_GEOMETRY_EX {
    // Data starts at offset 32, after the 24-byte geometry and the 8-byte DiskSize.
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    // sizeof is 40 because of 7 bytes of padding after this byte. Size buffers from offset 32:
    // with a 24-byte partition record, both tails need 32 + 24 + 56 = 112 bytes.
    UCHAR Data[1];
} DISK_GEOMETRY_EX, *PDISK_GEOMETRY_EX;

// Only a cast, with no check, so read through it only when the returned length reaches past offset
// 32.
FORCEINLINE PDISK_PARTITION_INFO DiskGeometryGetPartition(PDISK_GEOMETRY_EX Geometry) {
    return (PDISK_PARTITION_INFO)Geometry->Data;
}
FORCEINLINE PDISK_DETECTION_INFO DiskGeometryGetDetect(PDISK_GEOMETRY_EX Geometry) {
    PDISK_PARTITION_INFO partition = DiskGeometryGetPartition(Geometry);
    // The detection record follows at Data plus the length the partition record gives. With 24, it
    // begins 56 bytes from the start of the geometry.
    return (PDISK_DETECTION_INFO)((PUCHAR)partition + partition->SizeOfPartitionInfo);
}

// GPT partition types and attributes.
inline constexpr GUID PARTITION_ENTRY_UNUSED_GUID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// GUIDs are compared whole, all 16 bytes, against PARTITION_INFORMATION_GPT.PartitionType.
inline constexpr GUID PARTITION_SYSTEM_GUID = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr GUID PARTITION_MSFT_RESERVED_GUID = {
    0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
inline constexpr GUID PARTITION_BASIC_DATA_GUID = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
inline constexpr GUID PARTITION_LDM_METADATA_GUID = {
    0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
inline constexpr GUID PARTITION_LDM_DATA_GUID = {
    0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
inline constexpr GUID PARTITION_MSFT_RECOVERY_GUID = {
    0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};

// The basic-data bits take the top four bits of Attributes, and the platform bit takes the lowest.
// Test each with a mask, for example (Attributes & GPT_BASIC_DATA_ATTRIBUTE_HIDDEN) != 0.
#define GPT_ATTRIBUTE_PLATFORM_REQUIRED 0x0000000000000001ULL
#define GPT_BASIC_DATA_ATTRIBUTE_NO_DRIVE_LETTER 0x8000000000000000ULL
#define GPT_BASIC_DATA_ATTRIBUTE_HIDDEN 0x4000000000000000ULL
#define GPT_BASIC_DATA_ATTRIBUTE_SHADOW_COPY 0x2000000000000000ULL
#define GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY 0x1000000000000000ULL

// The length, in bytes, of the disk or partition the handle opened.
typedef struct _GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION, *PGET_LENGTH_INFORMATION;

// 16 bytes, with 4 of them trailing padding. Length is a ULONG, so one request covers less than 4
// GiB.
typedef struct _VERIFY_INFORMATION {
    LARGE_INTEGER StartingOffset;
    ULONG Length;
} VERIFY_INFORMATION, *PVERIFY_INFORMATION;

// PrefetchScalar chooses the union member. The record is 24 bytes: 3 BOOLEANs padded to 4, two
// ULONGs, a USHORT, a BOOLEAN, 1 byte of padding, the 6-byte union and 2 trailing bytes.
typedef struct _DISK_CACHE_INFORMATION {
    BOOLEAN ParametersSavable;
    BOOLEAN ReadCacheEnabled;
    BOOLEAN WriteCacheEnabled;
    ULONG ReadRetentionPriority;
    ULONG WriteRetentionPriority;
    USHORT DisablePrefetchTransferLength;
    BOOLEAN PrefetchScalar;
    union {
        struct {
            USHORT Minimum;
            USHORT Maximum;
            USHORT MaximumBlocks;
        } ScalarPrefetch;
        struct {
            USHORT Minimum;
            USHORT Maximum;
        } BlockPrefetch;
    };
} DISK_CACHE_INFORMATION, *PDISK_CACHE_INFORMATION;

// These pin each record to its 64-bit layout, so a field change that moves an offset fails the
// build here.
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);
static_assert(FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192);
static_assert(sizeof(CREATE_DISK) == 24);
static_assert(sizeof(SET_PARTITION_INFORMATION_EX) == 120);
static_assert(sizeof(DISK_PARTITION_INFO) == 24);
static_assert(sizeof(DISK_EX_INT13_INFO) == 32);
static_assert(sizeof(DISK_DETECTION_INFO) == 56);
static_assert(sizeof(DISK_GEOMETRY_EX) == 40);
// Access 3 << 14 = 0xC000 and function 4 << 2 = 0x10 give 0x7C010.
static_assert(IOCTL_DISK_SET_DRIVE_LAYOUT == 0x7C010);
static_assert(IOCTL_DISK_SET_PARTITION_INFO_EX == 0x7C04C);
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT_EX == 0x70050);
static_assert(IOCTL_DISK_SET_DRIVE_LAYOUT_EX == 0x7C054);
static_assert(IOCTL_DISK_CREATE_DISK == 0x7C058);
// Function 0x28 << 2 = 0xA0 with FILE_ANY_ACCESS gives 0x700A0.
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX == 0x700A0);
// Function 0x35 << 2 = 0xD4 with read access 0x4000 gives 0x740D4.
static_assert(IOCTL_DISK_GET_CACHE_INFORMATION == 0x740D4);
static_assert(IOCTL_DISK_UPDATE_PROPERTIES == 0x70140);
static_assert(sizeof(VERIFY_INFORMATION) == 16);
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24);
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY == 0x70000);
static_assert(IOCTL_DISK_GET_PARTITION_INFO == 0x74004);
static_assert(IOCTL_DISK_SET_PARTITION_INFO == 0x7C008);
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT == 0x7400C);
static_assert(IOCTL_DISK_VERIFY == 0x70014);
static_assert(IOCTL_DISK_IS_WRITABLE == 0x70024);
static_assert(IOCTL_DISK_GET_PARTITION_INFO_EX == 0x70048);
static_assert(IOCTL_DISK_GET_LENGTH_INFO == 0x7405C);
static_assert(IOCTL_DISK_SET_CACHE_INFORMATION == 0x7C0D8);
static_assert(IOCTL_DISK_INTERNAL_SET_VERIFY == 0x70403);
static_assert(IOCTL_DISK_INTERNAL_CLEAR_VERIFY == 0x70407);
static_assert(IOCTL_DISK_CHECK_VERIFY == 0x74800);
static_assert(IOCTL_DISK_MEDIA_REMOVAL == 0x74804);
static_assert(IOCTL_DISK_EJECT_MEDIA == 0x74808);
static_assert(IOCTL_DISK_GET_MEDIA_TYPES == 0x70C00);
