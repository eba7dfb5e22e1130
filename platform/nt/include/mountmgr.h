// Requests to the mount manager, "\Device\MountPointManager", and the records they carry. Every name inside
// a record is given by an offset from the record's start and a length in bytes (UTF-16, no terminator).
#pragma once

#include "ntddstor.h"
#include "wdm.h"

#define MOUNTMGR_DEVICE_NAME u"\\Device\\MountPointManager"
#define MOUNTMGRCONTROLTYPE 0x0000006D

#define IOCTL_MOUNTMGR_CREATE_POINT                                                                                    \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 0, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_DELETE_POINTS                                                                                   \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_QUERY_POINTS CTL_CODE(MOUNTMGRCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY                                                                            \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 3, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION CTL_CODE(MOUNTMGRCONTROLTYPE, 11, METHOD_BUFFERED, FILE_READ_ACCESS)

// The database of letters and mount points the mount manager keeps: value name = link name,
// REG_BINARY data = the volume's unique id.
#define MOUNTMGR_DATABASE_KEY u"\\Registry\\Machine\\System\\MountedDevices"

// IOCTL_MOUNTMGR_CREATE_POINT: make SymbolicLinkName a mount point of the device DeviceName.
typedef struct _MOUNTMGR_CREATE_POINT_INPUT {
    USHORT SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT DeviceNameOffset;
    USHORT DeviceNameLength;
} MOUNTMGR_CREATE_POINT_INPUT, *PMOUNTMGR_CREATE_POINT_INPUT;

// One mount point. As a query or deletion input, the parts given (length not 0) must all match; as a reply
// entry, all three are filled in.
typedef struct _MOUNTMGR_MOUNT_POINT {
    ULONG SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT Reserved1;
    ULONG UniqueIdOffset;
    USHORT UniqueIdLength;
    USHORT Reserved2;
    ULONG DeviceNameOffset;
    USHORT DeviceNameLength;
    USHORT Reserved3;
} MOUNTMGR_MOUNT_POINT, *PMOUNTMGR_MOUNT_POINT;

// The reply of QUERY_POINTS, DELETE_POINTS and DELETE_POINTS_DBONLY: Size is the whole reply's size in
// bytes, also when the buffer was too small (STATUS_BUFFER_OVERFLOW, with only Size and
// NumberOfMountPoints written).
typedef struct _MOUNTMGR_MOUNT_POINTS {
    ULONG Size;
    ULONG NumberOfMountPoints;
    MOUNTMGR_MOUNT_POINT MountPoints[1];
} MOUNTMGR_MOUNT_POINTS, *PMOUNTMGR_MOUNT_POINTS;

// IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION: the NT device name of a volume that has arrived.
typedef struct _MOUNTMGR_TARGET_NAME {
    USHORT DeviceNameLength;
    WCHAR DeviceName[1];
} MOUNTMGR_TARGET_NAME, *PMOUNTMGR_TARGET_NAME;

static_assert(sizeof(MOUNTMGR_CREATE_POINT_INPUT) == 8);
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);
static_assert(FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints) == 8);
static_assert(sizeof(MOUNTMGR_MOUNT_POINTS) == 32);
static_assert(FIELD_OFFSET(MOUNTMGR_TARGET_NAME, DeviceName) == 2);
static_assert(IOCTL_MOUNTMGR_CREATE_POINT == 0x6DC000);
static_assert(IOCTL_MOUNTMGR_DELETE_POINTS == 0x6DC004);
static_assert(IOCTL_MOUNTMGR_QUERY_POINTS == 0x6D0008);
static_assert(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY == 0x6DC00C);
static_assert(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION == 0x6D402C);

// The interface class of volumes the mount manager serves (arrivals of GUID_DEVINTERFACE_VOLUME).
#define MOUNTDEV_MOUNTED_DEVICE_GUID GUID_DEVINTERFACE_VOLUME
