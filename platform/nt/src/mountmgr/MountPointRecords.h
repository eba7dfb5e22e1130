// The records of the mount manager's requests: reading and checking the inputs, writing the replies.
#pragma once

#include "Kernel.h"

#include <mountmgr.h>

namespace ntos::mountmgr {

// A MOUNTMGR_MOUNT_POINT as a query or deletion input: the parts given (a length that is not 0) must all
// match.
struct PointCriteria {
    bool HasLink = false, HasUniqueId = false, HasDeviceName = false;
    std::u16string Link;
    std::vector<uint8_t> UniqueId;
    std::u16string DeviceName;
};

// One mount point of a reply: a link of a device and the device's unique id (a database value of a volume
// not met has no device name).
struct MountPointEntry {
    std::u16string Link;
    std::vector<uint8_t> UniqueId;
    std::u16string DeviceName;
};

// STATUS_INVALID_PARAMETER for an input shorter than the record, no part given, a part outside the input or
// a name of an odd byte length.
NTSTATUS ReadPointCriteria(const void* input, ULONG inputLength, PointCriteria* criteria);
// MOUNTMGR_CREATE_POINT_INPUT and its two names, both required.
NTSTATUS ReadCreatePoint(const void* input, ULONG inputLength, std::u16string* link, std::u16string* deviceName);
// MOUNTMGR_TARGET_NAME.
NTSTATUS ReadTargetName(const void* input, ULONG inputLength, std::u16string* deviceName);

// The size of the MOUNTMGR_MOUNT_POINTS reply holding the entries: the header and entry array, then each
// entry's names (link, unique id, device name; the UTF-16 names at even offsets).
ULONG PointsReplySize(const std::vector<MountPointEntry>& entries);
// Checks that the reply fits the output: STATUS_INVALID_PARAMETER below the MOUNTMGR_MOUNT_POINTS record;
// too small for the whole reply, only Size and NumberOfMountPoints (the record's other bytes zero),
// *information = sizeof(MOUNTMGR_MOUNT_POINTS) and STATUS_BUFFER_OVERFLOW. STATUS_SUCCESS when it fits.
NTSTATUS CheckPointsReply(const std::vector<MountPointEntry>& entries, void* output, ULONG outputLength,
                          ULONG_PTR* information);
// Writes the reply (which CheckPointsReply found fitting); *information = its size.
void WritePointsReply(const std::vector<MountPointEntry>& entries, void* output, ULONG_PTR* information);

} // namespace ntos::mountmgr
