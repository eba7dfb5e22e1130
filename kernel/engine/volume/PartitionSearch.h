// Finding the partition volumes that the storage stack built on a disk.
#pragma once

#include "DiskQueries.h"

// Any device type, disk number or partition number.
constexpr ULONG ANY_NUMBER = 0xFFFFFFFF;

// Whether the volume device lies on the disk: STATUS_SUCCESS or STATUS_NO_MATCH. A dynamic volume matches
// by its volume number and an extent on the disk; a basic volume by its storage number, whose disk is that
// of its first extent when it has extents.
NTSTATUS IsVolumeOnDisk(PDEVICE_OBJECT Volume, ULONG DeviceType, ULONG DiskNumber, ULONG PartitionNumber);

// The first present volume on the disk (the device type compared for basic volumes only), referenced
// (DereferenceObjectTagged), with its partition when asked. None: STATUS_NOT_FOUND. Devices that are gone,
// without media or of a bad type are passed over; another failure ends the search with it.
NTSTATUS FindPartitionVolume(ULONG DiskNumber, ULONG PartitionNumber, ULONG DeviceType, PDEVICE_OBJECT* Volume,
                             PartitionRecord* Partition);

// The partition of a volume on the disk: its extent (dynamic) or its partition information (basic).
NTSTATUS ReadVolumePartition(PDEVICE_OBJECT Volume, BOOLEAN Dynamic, PartitionRecord* Partition);
