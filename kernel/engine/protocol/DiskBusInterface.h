// The interface between the volume engine and the virtual disk bus: the internal device controls the engine
// sends to the bus's control device, their records, and the engine's callback table. Shared by both
// drivers; all records are packed and little-endian.
//
// Lifetime of a child's callbacks: the bus calls Notify, Read, Write and Query for a child only below
// DISPATCH_LEVEL, and each such call is counted by the child. Once IOCTL_DISKBUS_REMOVE_DISK has completed
// (successfully), or IOCTL_DISKBUS_CREATE_DISK has failed after the child existed, no callback of that
// child is running and none will start again: the bus marks the child missing and waits for the calls
// already inside the engine to return before it answers. The engine may then free what EngineContext
// names. The child's device object itself lives on until the PnP manager has removed it.
#pragma once

#include <wdm.h>

// The bus's control device (no symbolic link; kernel callers only).
#define DISKBUS_CONTROL_DEVICE_NAME u"\\Device\\QuillbarrowDisk"

// Internal device controls to the control device itself: device type 0x22, METHOD_BUFFERED,
// FILE_ANY_ACCESS, functions 0x801 to 0x804.
#define IOCTL_DISKBUS_REGISTER_ENGINE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISKBUS_CREATE_DISK CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISKBUS_REMOVE_DISK CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISKBUS_FIND_DISK CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_DISKBUS_REGISTER_ENGINE == 0x222004 && IOCTL_DISKBUS_FIND_DISK == 0x222010);

// {410BD25B-6960-4D94-A160-DFBC9599C506}
inline constexpr GUID GUID_DEVINTERFACE_DISKBUS = {
    0x410BD25B, 0x6960, 0x4D94, {0xA1, 0x60, 0xDF, 0xBC, 0x95, 0x99, 0xC5, 0x06}};

// Notify codes.
#define DISKBUS_NOTIFY_READY 1
#define DISKBUS_NOTIFY_STARTED 2
#define DISKBUS_NOTIFY_STOPPED 3
#define DISKBUS_NOTIFY_REMOVED 4
#define DISKBUS_NOTIFY_EJECT 5
#define DISKBUS_NOTIFY_MOUNT_LINK 6
#define DISKBUS_NOTIFY_SHUTDOWN 7
#define DISKBUS_NOTIFY_SLEEP 8
#define DISKBUS_NOTIFY_SRB_SHUTDOWN 9
#define DISKBUS_NOTIFY_USAGE 10
#define DISKBUS_NOTIFY_FLUSH 11

// Query codes.
#define DISKBUS_QUERY_MOUNT_INFO 1
#define DISKBUS_QUERY_CAN_REMOVE 2

// DiskFlags of DISKBUS_CREATE_DISK_INPUT.
#define DISKBUS_DISK_HIDDEN 0x1
#define DISKBUS_DISK_REMOVABLE 0x2
#define DISKBUS_DISK_SILENT_INSTALL 0x4
#define DISKBUS_DISK_SURPRISE_REMOVAL_OK 0x8
#define DISKBUS_DISK_RAW_DEVICE_OK 0x10
#define DISKBUS_DISK_INITIALIZE_LAYOUT 0x20
// The disk refuses writes (SCSI write-protect sense, STATUS_MEDIA_WRITE_PROTECTED) and reports its write
// protection in MODE SENSE.
#define DISKBUS_DISK_READ_ONLY 0x40

#pragma pack(push, 1)

struct DISKBUS_NOTIFY_RECORD {
    ULONGLONG EngineContext;
    ULONG ChildNumber;
    ULONG Reserved;
    ULONGLONG Extra;
};

typedef NTSTATUS (*DISKBUS_NOTIFY_ROUTINE)(ULONG NotifyCode, DISKBUS_NOTIFY_RECORD* Record);
typedef NTSTATUS (*DISKBUS_TRANSFER_ROUTINE)(ULONGLONG EngineContext, ULONGLONG ByteOffset, ULONG Length, PVOID Buffer,
                                             PIO_STATUS_BLOCK IoStatus);
typedef NTSTATUS (*DISKBUS_QUERY_ROUTINE)(ULONGLONG EngineContext, ULONG QueryCode, PVOID Reply);

struct DISKBUS_ENGINE_CALLBACKS {
    PVOID Reserved; // 0
    DISKBUS_NOTIFY_ROUTINE Notify;
    DISKBUS_TRANSFER_ROUTINE Read;
    DISKBUS_TRANSFER_ROUTINE Write;
    DISKBUS_QUERY_ROUTINE Query;
};

struct DISKBUS_DISK_GEOMETRY {
    LONGLONG Cylinders;
    ULONG MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
};

struct DISKBUS_CREATE_DISK_INPUT {
    ULONG DiskFlags;
    ULONG Reserved1;
    ULONGLONG EngineContext;
    ULONGLONG DiskSize;
    USHORT SectorSize;
    USHORT Reserved2;
    ULONG AlignmentRequirement;
    ULONG MaxTransferLength;
    ULONG Reserved3;
    DISKBUS_DISK_GEOMETRY Geometry;
};

struct DISKBUS_REMOVE_DISK_INPUT {
    ULONGLONG Reserved;
    ULONGLONG EngineContext;
};

struct DISKBUS_FIND_DISK_OUTPUT {
    ULONGLONG EngineContext;
    UCHAR Found;
    UCHAR Reserved[7];
};

struct DISKBUS_MOUNT_INFO {
    USHORT DriveLetter;
    USHORT AdditionalLetters[26];
    UCHAR AdditionalLetterCount;
    UCHAR Linked;
};

struct DISKBUS_CAN_REMOVE_INFO {
    UCHAR CanRemove;
    UCHAR Reserved[3];
    ULONG PagingFileCount;
};

#pragma pack(pop)

static_assert(sizeof(DISKBUS_NOTIFY_RECORD) == 24 && offsetof(DISKBUS_NOTIFY_RECORD, Extra) == 16);
static_assert(sizeof(DISKBUS_ENGINE_CALLBACKS) == 40 && offsetof(DISKBUS_ENGINE_CALLBACKS, Query) == 32);
static_assert(sizeof(DISKBUS_DISK_GEOMETRY) == 24);
static_assert(sizeof(DISKBUS_CREATE_DISK_INPUT) == 64 && offsetof(DISKBUS_CREATE_DISK_INPUT, SectorSize) == 24 &&
              offsetof(DISKBUS_CREATE_DISK_INPUT, MaxTransferLength) == 32 &&
              offsetof(DISKBUS_CREATE_DISK_INPUT, Geometry) == 40);
static_assert(sizeof(DISKBUS_REMOVE_DISK_INPUT) == 16);
static_assert(sizeof(DISKBUS_FIND_DISK_OUTPUT) == 16);
static_assert(sizeof(DISKBUS_MOUNT_INFO) == 56 && offsetof(DISKBUS_MOUNT_INFO, AdditionalLetterCount) == 54);
static_assert(sizeof(DISKBUS_CAN_REMOVE_INFO) == 8 && offsetof(DISKBUS_CAN_REMOVE_INFO, PagingFileCount) == 4);
