// Unmounting one volume or all: the engine's unmount, then the removal of the volume's links, which lets
// the engine complete it; both under the library lock, so the unmounts of one process go one at a time.
#include "LibraryState.h"

#include <vector>

VOLKIT_API uint8_t VolkitUnmountEx(uint64_t VolumeHandle, uint8_t Force, uint8_t Wipe) {
    if (VolumeHandle == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LibraryLock lock;
    if (!FindCached(VolumeHandle)) {
        SetLastError(ERROR_OBJECT_NOT_FOUND);
        return 0;
    }
    UnmountRequest request{VolumeHandle, Force ? (uint8_t)1 : (uint8_t)0, Wipe ? (uint8_t)1 : (uint8_t)0};
    if (!SendRequest(IOCTL_MEMV_UNMOUNT, &request, sizeof(request), nullptr, 0)) return 0;
    return RemoveLink(VolumeHandle, MEMV_ALL_PARTITIONS) ? 1 : 0;
}

VOLKIT_API uint8_t VolkitUnmount(uint64_t VolumeHandle, uint8_t Force) {
    return VolkitUnmountEx(VolumeHandle, Force, 0);
}

VOLKIT_API uint8_t VolkitUnmountAll(uint8_t Force, uint8_t Wipe, uint64_t* FailedVolume) {
    std::vector<uint64_t> handles;
    {
        LibraryLock lock;
        if (!RefreshVolumeCache() || !ReadVolumeList(&handles)) return 0;
    }
    for (uint64_t handle : handles) {
        {
            // A volume made since the refresh (by another program) is cached now; one that went since the
            // list was read needs no unmount.
            LibraryLock lock;
            if (!FindCached(handle) && !CacheVolume(handle)) {
                if (VolumeIsGone(GetLastError())) continue;
                if (FailedVolume) *FailedVolume = handle;
                return 0;
            }
        }
        if (VolkitUnmountEx(handle, Force, Wipe)) continue;
        if (FailedVolume) *FailedVolume = handle;
        return 0;
    }
    return 1;
}
