// The disk a disk-mode volume lives on, as a program finds it: the whole-disk devices ("\??\PhysicalDriveN")
// there are before and after the volume is made, and the disk and partition a volume device sits on.
#pragma once

#include <wdm.h>

#include <optional>
#include <set>
#include <string>

namespace volprobe {

// The numbers of the disks whose "\??\PhysicalDriveN" opens now.
std::set<unsigned> PresentDisks();
// The one disk present that was not among Before, waited for up to a few seconds; none when there is not
// exactly one.
std::optional<unsigned> NewDisk(const std::set<unsigned>& before);

std::u16string PhysicalDrive(unsigned disk);  // "\??\PhysicalDriveN"
std::u16string FirstPartition(unsigned disk); // "\Device\HarddiskN\Partition1"

// IOCTL_STORAGE_GET_DEVICE_NUMBER of the device the name opens (read attributes only).
NTSTATUS DeviceNumberOf(const std::u16string& name, unsigned* disk, unsigned* partition);

} // namespace volprobe
