// Requests to the mount manager ("\Device\MountPointManager"): sending one, querying and deleting mount
// points, and a device's first mount point.
#pragma once

#include <mountmgr.h>

#include "OwnedUnicodeString.h"

// Looks the mount manager up by name, sends the device control synchronously and drops the reference; the
// lookup's failure is returned as such.
NTSTATUS SendMountManagerRequest(ULONG ControlCode, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                                 PULONG ReturnedLength);

// IOCTL_MOUNTMGR_QUERY_POINTS for the mount points matching every part given (at least one; NULL or an
// empty string, or a zero id length, leaves a part out). *Points is a pool block the caller frees with
// FreeMountPoints.
NTSTATUS QueryMountPoints(PCUNICODE_STRING SymbolicLinkName, const UCHAR* UniqueId, USHORT UniqueIdLength,
                          PCUNICODE_STRING DeviceName, PMOUNTMGR_MOUNT_POINTS* Points);
// IOCTL_MOUNTMGR_DELETE_POINTS, or IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY with DatabaseOnly, for the mount
// points matching every part given.
NTSTATUS DeleteMountPoints(PCUNICODE_STRING SymbolicLinkName, PCUNICODE_STRING DeviceName, const UCHAR* UniqueId,
                           USHORT UniqueIdLength, BOOLEAN DatabaseOnly);
VOID FreeMountPoints(PMOUNTMGR_MOUNT_POINTS* Points);

// A part of a reply's entry, pointing into the reply (valid while the reply is).
UNICODE_STRING MountPointLinkName(PMOUNTMGR_MOUNT_POINTS Points, ULONG Index);
UNICODE_STRING MountPointDeviceName(PMOUNTMGR_MOUNT_POINTS Points, ULONG Index);
// The entry's unique id and its length (0 when the entry carries none).
const UCHAR* MountPointUniqueId(PMOUNTMGR_MOUNT_POINTS Points, ULONG Index, PUSHORT Length);

// The symbolic link name of the device's first mount point; *Name NULL (and STATUS_SUCCESS) when it has none.
NTSTATUS QueryVolumeMountName(PCUNICODE_STRING DeviceName, OwnedUnicodeString** Name);
