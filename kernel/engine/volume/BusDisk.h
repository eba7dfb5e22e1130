// The bus disk of a disk-mode volume: asking the bus for it, its first layout, the wait for its partition
// volume, its removal, and the way the bus's callbacks reach the volume.
#pragma once

#include "DiskBusInterface.h"
#include "VolumeObject.h"

// The request the volume's creation sends: the bus's flags from the mount bits and the volume's read-only flag,
// the store's size and sector size, the image device's alignment (else 1), a transfer limit of
// min(size, 128 MiB), and the volume's geometry with at least one cylinder.
DISKBUS_CREATE_DISK_INPUT BuildCreateDiskInput(VolumeObject* Volume, ULONG MountFlags);

// Asks the bus for the disk (Volume->Device, referenced, on success), writes its first layout
// (DISKBUS_DISK_INITIALIZE_LAYOUT) or reads the one it has, and waits for the partition volume of a basic
// partition; a disk without partitions, with a dynamic one or with none Windows mounts is not waited
// for. Every failure after the disk exists removes it again.
NTSTATUS CreateBusDisk(VolumeObject* Volume, const DISKBUS_CREATE_DISK_INPUT& Input);
// Waits for a volume of the disk to arrive (STATUS_DEVICE_NOT_READY after the arrival timeout) and to
// answer IOCTL_VOLUME_IS_IO_CAPABLE (STATUS_DEVICE_NOT_READY after the polls).
NTSTATUS WaitForPartitionVolume(PDEVICE_OBJECT Disk);
// IOCTL_DISKBUS_REMOVE_DISK for the volume; returned data is STATUS_DEVICE_DATA_ERROR.
NTSTATUS RemoveBusDisk(VolumeObject* Volume);
// Read and write caching on, for a RAM-backed disk.
NTSTATUS EnableDiskCache(PDEVICE_OBJECT Disk);

// The bus callbacks' way in: the listed volume whose address is the context, counted in (leave with
// LeaveBusDisk), or NULL for a context that names no listed volume.
VolumeObject* EnterBusDisk(ULONGLONG EngineContext);
VOID LeaveBusDisk(VolumeObject* Volume);
// Listed before the bus is asked for the disk; unlisted at the volume's end, waiting for the callbacks
// inside to leave.
VOID ListBusDisk(VolumeObject* Volume);
VOID UnlistBusDisk(VolumeObject* Volume);
