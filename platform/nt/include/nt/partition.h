// Partition tables of disks, read and written through the disk's own read and write requests.
#pragma once

#include <ntdddisk.h>

// Reads the disk's partition table (MBR with its extended boot records, or GPT behind a protective MBR)
// into a DRIVE_LAYOUT_INFORMATION_EX from nonpaged pool, which the caller frees with ExFreePool. A disk
// without a boot record signature has the style PARTITION_STYLE_RAW and no entries. Entries that reach
// past the end of the disk are reported without a partition number and as not recognized.
NTKERNELAPI NTSTATUS IoReadPartitionTableEx(PDEVICE_OBJECT DeviceObject,
                                            struct _DRIVE_LAYOUT_INFORMATION_EX** DriveLayout);
// Writes the layout to the disk: the MBR style's four primary entries and the disk signature (its boot
// code is kept). Entries must lie on sector boundaries within the disk; STATUS_INVALID_PARAMETER else.
NTKERNELAPI NTSTATUS IoWritePartitionTableEx(PDEVICE_OBJECT DeviceObject,
                                             struct _DRIVE_LAYOUT_INFORMATION_EX* DriveLayout);
// Changes the type of one partition (by its number in the table as read) and writes the table back.
NTKERNELAPI NTSTATUS IoSetPartitionInformationEx(PDEVICE_OBJECT DeviceObject, ULONG PartitionNumber,
                                                 struct _SET_PARTITION_INFORMATION_EX* PartitionInfo);
// Gives the disk an empty partition table of the style asked (MBR only here).
NTKERNELAPI NTSTATUS IoCreateDisk(PDEVICE_OBJECT DeviceObject, struct _CREATE_DISK* Disk);
