// What the mount manager asks of a volume device, and what it tells it, by the IOCTL_MOUNTDEV_ requests.
#pragma once

#include "Kernel.h"

namespace ntos::mountmgr {

struct VolumeIdentity {
    std::vector<uint8_t> UniqueId; // never empty
    std::u16string DeviceName;     // the name the device gives itself
    bool HasSuggestion = false;    // the device answered IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME
    std::u16string SuggestedLink;
    bool UseOnlyIfThereAreNoOtherLinks = false;
};

// Opens the device by name and asks its unique id and device name (and its suggested link name when
// asked for; a device without one is no failure). The statuses of the open and of the first two
// requests are returned; an empty unique id or device name is STATUS_INVALID_DEVICE_STATE.
NTSTATUS QueryVolumeIdentity(std::u16string_view name, bool withSuggestion, VolumeIdentity* identity);
// Sends IOCTL_MOUNTDEV_LINK_CREATED or IOCTL_MOUNTDEV_LINK_DELETED with the link's MOUNTDEV_NAME; a device
// that cannot be opened any more, or that refuses, changes nothing.
void TellVolumeAboutLink(std::u16string_view deviceName, ULONG code, std::u16string_view link);

} // namespace ntos::mountmgr
