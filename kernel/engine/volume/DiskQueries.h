// Requests to the disk and partition volumes of the storage stack on a bus disk. Each sends one request
// to the top of the target's stack and waits for it; copies handed back are in paged pool with the
// library's general tag (free with PoolFreeRoutine).
#pragma once

#include <ntdddisk.h>
#include <ntddvol.h>
#include <wdm.h>

// A partition as the walks and searches hand it on.
struct PartitionRecord {
    LONGLONG StartingOffset;
    LONGLONG Length;
    ULONG PartitionNumber;
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
};

// A copy of the disk's layout: 768 bytes first, doubled while the answer says the buffer is too small, up
// to 768 KiB (STATUS_BUFFER_TOO_SMALL beyond). A successful answer is the layout; one counting more entries
// than its copy holds, or an overflow answer without the layout's header, is STATUS_IO_DEVICE_ERROR.
NTSTATUS GetDriveLayoutEx(PDEVICE_OBJECT Disk, PDRIVE_LAYOUT_INFORMATION_EX* Layout);
// Writes the first layout of a new disk: one MBR partition of type 0x07 from the second sector to the end
// and three empty entries, under a random signature. A disk whose partition an MBR cannot describe (more
// than 2 TiB or 2^32 - 1 sectors) or that has no room for one sector is STATUS_INVALID_PARAMETER.
NTSTATUS SetDriveLayoutEx(PDEVICE_OBJECT Disk, ULONGLONG DiskSize, ULONG SectorSize);
// Offset, length, number and, for an MBR partition, type and boot indicator.
NTSTATUS GetPartitionInfoEx(PDEVICE_OBJECT Volume, PartitionRecord* Partition);
// The whole volume as a partition of type 0x42 (offset 0); with VolumeNumber, also its volume number.
NTSTATUS GetDiskLength(PDEVICE_OBJECT Volume, PartitionRecord* Partition, PULONG VolumeNumber);
NTSTATUS QueryVolumeNumber(PDEVICE_OBJECT Volume, PVOLUME_NUMBER Number);
// A copy of the volume's disk extents: 32 bytes first, then as many as the volume reports.
NTSTATUS GetVolumeDiskExtents(PDEVICE_OBJECT Volume, PVOLUME_DISK_EXTENTS* Extents);
// IOCTL_VOLUME_IS_DYNAMIC; when that fails, the volume manager's name ("DMIO") and then the device's own
// name (the dynamic volumes' folder) decide.
NTSTATUS IsDynamicVolume(PDEVICE_OBJECT Volume, PBOOLEAN Dynamic);
// The extents of a dynamic volume with its volume number; STATUS_WRONG_VOLUME for a basic one.
NTSTATUS GetDynamicVolumeExtents(PDEVICE_OBJECT Volume, PULONG VolumeNumber, PVOLUME_DISK_EXTENTS* Extents);

// The devices of every volume interface present now, each referenced once; free with ReleaseVolumeDevices.
NTSTATUS WaitForVolumeInterfaces(PDEVICE_OBJECT** Devices, PULONG Count);
VOID ReleaseVolumeDevices(PDEVICE_OBJECT** Devices, ULONG Count);

// The statuses of a device that is gone, without media or of the wrong kind: passed over by the searches.
BOOLEAN IsAbsentDeviceStatus(NTSTATUS Status);
