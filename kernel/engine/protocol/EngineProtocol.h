// The control protocol between user mode and the volume engine: device names, control codes, the packed
// little-endian request and reply records, the bit words and code tables that travel in them.
//
// Shared by the engine (kernel code) and the control library (user code): only fixed-width types, no
// platform header. The one definition of every constant below: the store, the formatters and the engine
// include this header rather than naming the values again.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Names of the control device. User mode opens MEMV_CONTROL_WIN32_NAME for read and write.
#define MEMV_CONTROL_DEVICE_NAME u"\\Device\\QuillbarrowVolume"
#define MEMV_CONTROL_LINK_NAME u"\\??\\QuillbarrowVolume"
#define MEMV_CONTROL_WIN32_NAME u"\\\\.\\QuillbarrowVolume"

// Control codes: device type 0x22 (FILE_DEVICE_UNKNOWN), METHOD_BUFFERED, FILE_ANY_ACCESS.
#define MEMV_DEVICE_TYPE 0x22u
#define MEMV_CONTROL_CODE(Function) ((uint32_t)((MEMV_DEVICE_TYPE << 16) | ((uint32_t)(Function) << 2)))

#define IOCTL_MEMV_CREATE_IMAGE MEMV_CONTROL_CODE(0x801)
#define IOCTL_MEMV_MOUNT_IMAGE MEMV_CONTROL_CODE(0x802)
#define IOCTL_MEMV_CREATE_MEMORY_VOLUME MEMV_CONTROL_CODE(0x803)
#define IOCTL_MEMV_UNMOUNT MEMV_CONTROL_CODE(0x804)
#define IOCTL_MEMV_SAVE_IMAGE MEMV_CONTROL_CODE(0x805)
#define IOCTL_MEMV_GET_DEVICE_NAME MEMV_CONTROL_CODE(0x806)
#define IOCTL_MEMV_REGISTER_NOTIFY MEMV_CONTROL_CODE(0x807)
#define IOCTL_MEMV_QUERY_VOLUME MEMV_CONTROL_CODE(0x808)
#define IOCTL_MEMV_GET_VOLUMES MEMV_CONTROL_CODE(0x809)
#define IOCTL_MEMV_MANAGE_LETTERS MEMV_CONTROL_CODE(0x80A)
#define IOCTL_MEMV_GET_IMAGE_PATH MEMV_CONTROL_CODE(0x80B)
#define IOCTL_MEMV_SET_PROPERTIES MEMV_CONTROL_CODE(0x80C)
#define IOCTL_MEMV_ADD_AUTO_VOLUME MEMV_CONTROL_CODE(0x80D)
#define IOCTL_MEMV_GET_AUTO_VOLUMES MEMV_CONTROL_CODE(0x80E)
#define IOCTL_MEMV_DELETE_AUTO_VOLUME MEMV_CONTROL_CODE(0x80F)
#define IOCTL_MEMV_DELETE_ALL_AUTO_VOLUMES MEMV_CONTROL_CODE(0x810)
#define IOCTL_MEMV_FORMAT_VOLUME MEMV_CONTROL_CODE(0x811)
#define IOCTL_MEMV_SET_FLUSH_STATE MEMV_CONTROL_CODE(0x812)

#define MEMV_FIRST_CONTROL_CODE IOCTL_MEMV_CREATE_IMAGE
#define MEMV_CONTROL_CODE_COUNT 18u
// Index 0 .. 17 of a control code in the code table, or MEMV_CONTROL_CODE_COUNT for a foreign code.
#define MEMV_CONTROL_CODE_INDEX(Code)                                                                                  \
    (((uint32_t)(Code) >= MEMV_FIRST_CONTROL_CODE && ((uint32_t)(Code)&3u) == 0 &&                                     \
      ((uint32_t)(Code)-MEMV_FIRST_CONTROL_CODE) / 4u < MEMV_CONTROL_CODE_COUNT)                                       \
         ? ((uint32_t)(Code)-MEMV_FIRST_CONTROL_CODE) / 4u                                                             \
         : MEMV_CONTROL_CODE_COUNT)

static_assert(IOCTL_MEMV_CREATE_IMAGE == 0x222004u);
static_assert(IOCTL_MEMV_SET_FLUSH_STATE == 0x222048u);

// MountFlags (u32).
#define MEMV_MOUNT_READ_ONLY 0x1
#define MEMV_MOUNT_REMOVABLE 0x2
#define MEMV_MOUNT_ALL_USERS 0x4
#define MEMV_MOUNT_MEMORY 0x8
#define MEMV_MOUNT_RELEASE_IMAGE 0x10
#define MEMV_MOUNT_RAW_IMAGE 0x20
#define MEMV_MOUNT_COMPRESS 0x40
#define MEMV_MOUNT_DISK_MODE 0x80
#define MEMV_MOUNT_NUMA_NODE_ONLY 0x100
#define MEMV_MOUNT_STRIP_EXTRA_LETTERS 0x200
#define MEMV_MOUNT_AUTO_DISABLED 0x400
#define MEMV_MOUNT_DISK_HIDDEN 0x10000
#define MEMV_MOUNT_DISK_SILENT_INSTALL 0x20000
#define MEMV_MOUNT_DISK_SURPRISE_REMOVAL_OK 0x40000
#define MEMV_MOUNT_DISK_INITIALIZE 0x80000

// Volume Flags (u32, as queried). Bits 0 to 7 are always 0. Five bits come from MountFlags at creation,
// through the table below (not by copying bits 8 to 15); the others are state.
#define VOLUME_FLAG_REMOVABLE 0x100
#define VOLUME_FLAG_EJECT_REQUESTED 0x200
#define VOLUME_FLAG_LINKED 0x400
#define VOLUME_FLAG_MEMORY 0x800
#define VOLUME_FLAG_READ_ONLY 0x1000
#define VOLUME_FLAG_DISK_MODE 0x4000
#define VOLUME_FLAG_STRIP_EXTRA_LETTERS 0x8000
#define VOLUME_FLAG_COMMAND_PENDING 0x10000
#define VOLUME_FLAG_THREAD_RUNNING 0x20000
#define VOLUME_FLAG_ONLINE 0x40000
#define VOLUME_FLAG_FORCED_OFFLINE 0x80000
#define VOLUME_FLAG_DEVICE_REMOVED 0x100000
#define VOLUME_FLAG_RELEASED 0x200000
#define VOLUME_FLAG_DESTROYING 0x400000

struct MountFlagMapping {
    uint32_t MountFlag;
    uint32_t VolumeFlag;
};
inline constexpr MountFlagMapping kMountFlagToVolumeFlag[] = {
    {MEMV_MOUNT_REMOVABLE, VOLUME_FLAG_REMOVABLE},
    {MEMV_MOUNT_MEMORY, VOLUME_FLAG_MEMORY},
    {MEMV_MOUNT_READ_ONLY, VOLUME_FLAG_READ_ONLY},
    {MEMV_MOUNT_DISK_MODE, VOLUME_FLAG_DISK_MODE},
    {MEMV_MOUNT_STRIP_EXTRA_LETTERS, VOLUME_FLAG_STRIP_EXTRA_LETTERS},
};

// Properties (u32). Other bits are stored and reported unchanged.
#define VOLUME_PROPERTY_SAVE_ON_SHUTDOWN 0x1
#define VOLUME_PROPERTY_SAVE_ON_SLEEP 0x2

// SaveFlags and AutoflushFlags (u32).
#define SAVE_FLAG_FLUSH_FILE_SYSTEM 0x1
#define SAVE_FLAG_CHANGED_BLOCKS 0x2

// FormatOptions (u32).
#define FORMAT_OPTION_COMPRESS 0x1
#define FORMAT_OPTION_NUMBER_LABELS 0x2

// FileSystem (u32): low 16 bits the code, high 16 bits log2 of the cluster size (0: the formatter's
// default). The formatter uses the same names and values.
#define FILE_SYSTEM_CODE_MASK 0xFFFFu
#define FILE_SYSTEM_CLUSTER_SHIFT 16
#define FILE_SYSTEM_NONE 0u
#define FILE_SYSTEM_FAT 1u
#define FILE_SYSTEM_FAT32 2u
#define FILE_SYSTEM_NTFS 3u
#define FILE_SYSTEM_EXFAT 4u
#define FILE_SYSTEM_MAX_CODE FILE_SYSTEM_EXFAT

// ImageKind of CreateImageRequest.
#define IMAGE_KIND_VOLUME 1
#define IMAGE_KIND_DISK 2

// ImageStatus (u32).
#define IMAGE_STATUS_SUCCESS 0
#define IMAGE_STATUS_BAD_SIGNATURE 1
#define IMAGE_STATUS_BAD_BLOCK_SIZE 2
#define IMAGE_STATUS_BAD_HEADER 3
#define IMAGE_STATUS_BAD_VERSION 4
#define IMAGE_STATUS_BAD_KEY 5
#define IMAGE_STATUS_UNKNOWN_ALGORITHM 6
#define IMAGE_STATUS_OPEN_FAILED 7
#define IMAGE_STATUS_NOT_FORMATTED 8
#define IMAGE_STATUS_TOO_BIG 9
#define IMAGE_STATUS_UNKNOWN 10

// VolumeEvent (u32): SystemArgument1 of the user-mode APC of each event.
#define MEMV_EVENT_EJECT_REQUEST 1
#define MEMV_EVENT_VOLUME_REMOVING 2
#define MEMV_EVENT_LETTERS_CHANGED 3
#define MEMV_EVENT_VOLUME_CREATED 4
#define MEMV_EVENT_VOLUME_REMOVED 5
#define MEMV_EVENT_AUTOSAVE_STARTED 6
#define MEMV_EVENT_AUTOSAVE_FINISHED 7

// LinkKind of LinkRequest.
#define LINK_KIND_CREATE 1
#define LINK_KIND_REMOVE 2
#define LINK_KIND_INVALIDATE_SESSION 3

// Partition of LinkRequest and FormatRequest: every partition, in order.
#define MEMV_ALL_PARTITIONS 0xFFFFFFFFu

#define MEMV_MAX_ADDITIONAL_LETTERS 26

// Records. Variable parts (paths, labels, folders) follow the fixed part; each record's comment gives the
// exact input length the engine accepts. Paths are UTF-16 without a terminator inside their length, labels
// 8-bit bytes without a terminator.
#pragma pack(push, 1)

// Input exactly sizeof + LabelLength + PathLength; then the path, then the label. Output exactly 4 bytes.
struct CreateImageRequest {
    uint8_t ImageKind;
    uint64_t ImageSize;
    uint8_t Overwrite;
    uint32_t FileSystem;
    uint16_t LabelLength;
    uint16_t PathLength; // at least 2, even
};

// Input exactly sizeof + PathLength + 2; then the path, then a UTF-16 NUL. Output MountResult.
struct MountImageRequest {
    uint32_t MountFlags; // without MEMV_MOUNT_MEMORY
    uint16_t PathLength; // at least 2, even
};

// Input exactly sizeof + PathLength + LabelLength + 2; then the path, the label and two zero bytes.
struct CreateVolumeRequest {
    uint64_t VolumeSize;
    uint32_t MountFlags; // with MEMV_MOUNT_MEMORY
    uint32_t NumaNodeIndex;
    uint32_t FileSystem;
    uint32_t FormatOptions;
    uint16_t LabelLength;
    uint16_t PathLength; // 0: no image; else at least 2, even
};

// Output of the mount and create-volume requests; the request succeeds and the outcome travels here.
struct MountResult {
    uint32_t NtStatus;
    uint64_t VolumeHandle; // 0 whenever NtStatus is not 0
    uint32_t ImageStatus;
};

struct UnmountRequest {
    uint64_t VolumeHandle;
    uint8_t Force;
    uint8_t Wipe;
};

// Input exactly sizeof + PathLength + 2; then the path and a UTF-16 NUL.
struct SaveImageRequest {
    uint64_t VolumeHandle;
    uint32_t SaveFlags;
    uint16_t PathLength; // 0: the volume's own image; else at least 2, even
};

// Output of the name and path requests: the length, then that many bytes of UTF-16.
struct CountedString {
    uint16_t Length;
};

struct NotifyRegistration {
    uint64_t ThreadHandle;
    uint64_t ApcRoutine; // 0 removes the thread's registration
};

struct VolumeInfoReply {
    uint32_t Flags;
    uint32_t Properties;
    uint64_t VolumeSize;
    uint16_t DriveLetter;
    uint32_t SessionId;
    uint64_t LogonId;
    uint8_t SessionLocal;
    uint32_t PagingFileCount;
    uint8_t AdditionalLetterCount;
    uint16_t AdditionalLetters[MEMV_MAX_ADDITIONAL_LETTERS];
};

struct LinkRequest {
    uint16_t DriveLetter;
    uint64_t LogonId;
    uint8_t SessionLocal;
    uint32_t LinkKind;
    uint64_t VolumeHandle; // not read for LINK_KIND_INVALIDATE_SESSION
    uint32_t Partition;
    uint8_t AdditionalLetterCount;
    uint16_t AdditionalLetters[MEMV_MAX_ADDITIONAL_LETTERS];
};

struct PropertiesRequest {
    uint64_t VolumeHandle;
    uint32_t SetMask;
    uint32_t ClearMask;
};

struct AutoflushRequest {
    uint64_t VolumeHandle;
    uint32_t AutoflushPeriod; // seconds; 0 stops timed saves
    uint32_t AutoflushFlags;
};

// Input exactly sizeof + LabelLength; then the label.
struct FormatRequest {
    uint32_t FormatOptions;
    uint64_t VolumeHandle;
    uint32_t FileSystem; // code at most FILE_SYSTEM_MAX_CODE
    uint16_t LabelLength;
    uint32_t Partition;
};

// Input of ADD_AUTO_VOLUME and element of the GET_AUTO_VOLUMES reply: exactly sizeof + LabelLength +
// PathLength + FoldersLength; then the label, the UTF-16 image path and the folder entries (each a u16
// byte length and that many bytes of UTF-16 path below the root, beginning with a backslash).
struct AutoVolumeRecord {
    uint16_t DriveLetter;
    uint32_t MountFlags;
    uint32_t NumaNodeIndex;
    uint32_t Properties;
    uint64_t VolumeSize;
    uint32_t FileSystem;
    uint16_t LabelLength;
    uint16_t PathLength;
    uint32_t FoldersLength;
    uint32_t AutoflushFlags;
    uint32_t AutoflushPeriod;
    uint8_t AdditionalLetterCount;
    uint16_t AdditionalLetters[MEMV_MAX_ADDITIONAL_LETTERS];
};

#pragma pack(pop)

// The exact lengths of the fixed parts, and where the fields sit, as the wire carries them.
static_assert(sizeof(CreateImageRequest) == 18);
static_assert(offsetof(CreateImageRequest, ImageSize) == 1 && offsetof(CreateImageRequest, Overwrite) == 9 &&
              offsetof(CreateImageRequest, FileSystem) == 10 && offsetof(CreateImageRequest, LabelLength) == 14 &&
              offsetof(CreateImageRequest, PathLength) == 16);
static_assert(sizeof(MountImageRequest) == 6 && offsetof(MountImageRequest, PathLength) == 4);
static_assert(sizeof(CreateVolumeRequest) == 28);
static_assert(offsetof(CreateVolumeRequest, MountFlags) == 8 && offsetof(CreateVolumeRequest, NumaNodeIndex) == 12 &&
              offsetof(CreateVolumeRequest, FileSystem) == 16 && offsetof(CreateVolumeRequest, FormatOptions) == 20 &&
              offsetof(CreateVolumeRequest, LabelLength) == 24 && offsetof(CreateVolumeRequest, PathLength) == 26);
static_assert(sizeof(MountResult) == 16 && offsetof(MountResult, VolumeHandle) == 4 &&
              offsetof(MountResult, ImageStatus) == 12);
static_assert(sizeof(UnmountRequest) == 10 && offsetof(UnmountRequest, Force) == 8 &&
              offsetof(UnmountRequest, Wipe) == 9);
static_assert(sizeof(SaveImageRequest) == 14 && offsetof(SaveImageRequest, SaveFlags) == 8 &&
              offsetof(SaveImageRequest, PathLength) == 12);
static_assert(sizeof(CountedString) == 2);
static_assert(sizeof(NotifyRegistration) == 16 && offsetof(NotifyRegistration, ApcRoutine) == 8);
static_assert(sizeof(VolumeInfoReply) == 88);
static_assert(offsetof(VolumeInfoReply, Properties) == 4 && offsetof(VolumeInfoReply, VolumeSize) == 8 &&
              offsetof(VolumeInfoReply, DriveLetter) == 16 && offsetof(VolumeInfoReply, SessionId) == 18 &&
              offsetof(VolumeInfoReply, LogonId) == 22 && offsetof(VolumeInfoReply, SessionLocal) == 30 &&
              offsetof(VolumeInfoReply, PagingFileCount) == 31 &&
              offsetof(VolumeInfoReply, AdditionalLetterCount) == 35 &&
              offsetof(VolumeInfoReply, AdditionalLetters) == 36);
static_assert(sizeof(LinkRequest) == 80);
static_assert(offsetof(LinkRequest, LogonId) == 2 && offsetof(LinkRequest, SessionLocal) == 10 &&
              offsetof(LinkRequest, LinkKind) == 11 && offsetof(LinkRequest, VolumeHandle) == 15 &&
              offsetof(LinkRequest, Partition) == 23 && offsetof(LinkRequest, AdditionalLetterCount) == 27 &&
              offsetof(LinkRequest, AdditionalLetters) == 28);
static_assert(sizeof(PropertiesRequest) == 16 && offsetof(PropertiesRequest, SetMask) == 8 &&
              offsetof(PropertiesRequest, ClearMask) == 12);
static_assert(sizeof(AutoflushRequest) == 16 && offsetof(AutoflushRequest, AutoflushPeriod) == 8 &&
              offsetof(AutoflushRequest, AutoflushFlags) == 12);
static_assert(sizeof(FormatRequest) == 22);
static_assert(offsetof(FormatRequest, VolumeHandle) == 4 && offsetof(FormatRequest, FileSystem) == 12 &&
              offsetof(FormatRequest, LabelLength) == 16 && offsetof(FormatRequest, Partition) == 18);
static_assert(sizeof(AutoVolumeRecord) == 95);
static_assert(offsetof(AutoVolumeRecord, MountFlags) == 2 && offsetof(AutoVolumeRecord, NumaNodeIndex) == 6 &&
              offsetof(AutoVolumeRecord, Properties) == 10 && offsetof(AutoVolumeRecord, VolumeSize) == 14 &&
              offsetof(AutoVolumeRecord, FileSystem) == 22 && offsetof(AutoVolumeRecord, LabelLength) == 26 &&
              offsetof(AutoVolumeRecord, PathLength) == 28 && offsetof(AutoVolumeRecord, FoldersLength) == 30 &&
              offsetof(AutoVolumeRecord, AutoflushFlags) == 34 && offsetof(AutoVolumeRecord, AutoflushPeriod) == 38 &&
              offsetof(AutoVolumeRecord, AdditionalLetterCount) == 42 &&
              offsetof(AutoVolumeRecord, AdditionalLetters) == 43);

// Length of the trailing NUL some records carry after their variable part.
#define MEMV_TERMINATOR_LENGTH 2u
