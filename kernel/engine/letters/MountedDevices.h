// The mount manager's database, "\Registry\Machine\System\MountedDevices": value name = link name,
// REG_BINARY data = the unique id of the volume the link belongs to.
#pragma once

#include <wdm.h>

// Sets the value (VOLUME_UNIQUE_ID_LENGTH bytes of id); the key is made when it is missing.
NTSTATUS WriteMountedDevicesValue(PCUNICODE_STRING ValueName, const UCHAR* UniqueId);
// Deletes the value; a value or key that is not there counts as deleted.
NTSTATUS DeleteMountedDevicesValue(PCUNICODE_STRING ValueName);
// Deletes every value whose data is the id; a missing key counts as done.
NTSTATUS DeleteMountedDevicesValuesOf(const UCHAR* UniqueId, USHORT Length);
