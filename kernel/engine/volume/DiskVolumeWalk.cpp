// The walk over the partition volumes of a disk-mode volume's bus disk.
#include "DeviceIoctl.h"
#include "DiskQueries.h"
#include "ObjectNames.h"
#include "OwnedUnicodeString.h"
#include "PartitionSearch.h"
#include "VolumeLifecycle.h"

#include <ntddstor.h>

namespace {

// Whether the device lies on the disk, and its partition when it does.
NTSTATUS BelongsToDisk(PDEVICE_OBJECT Device, ULONG DiskNumber, PartitionRecord* Partition) {
    // Only disk-type devices can lie on the disk; any other device is STATUS_NO_MATCH, which the
    // walk passes over.
    if (Device->DeviceType != FILE_DEVICE_DISK) return STATUS_NO_MATCH;
    BOOLEAN dynamic = FALSE;
    NTSTATUS status = IsDynamicVolume(Device, &dynamic);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN onDisk = FALSE;
    PVOLUME_DISK_EXTENTS extents = nullptr;
    ULONG volumeNumber = 0;
    // A dynamic volume's extents come from its own query, which also yields a volume number that
    // goes unused here; a basic volume's come from the generic extents request.
    status =
        dynamic ? GetDynamicVolumeExtents(Device, &volumeNumber, &extents) : GetVolumeDiskExtents(Device, &extents);
    if (NT_SUCCESS(status)) {
        // One extent on the disk is enough: a volume with extents on disks 1 and 3 belongs to disk
        // 3, and the loop stops at the first hit.
        for (ULONG i = 0; i < extents->NumberOfDiskExtents && !onDisk; i++)
            onDisk = extents->Extents[i].DiskNumber == DiskNumber;
        PoolFreeRoutine(reinterpret_cast<PVOID*>(&extents));
    } else if (!dynamic) {
        // A basic volume whose extents cannot be read is placed by its storage device number
        // instead; a dynamic one has no such fallback.
        STORAGE_DEVICE_NUMBER number{};
        status = GetStorageDeviceNumber(Device, &number);
        if (!NT_SUCCESS(status)) return status;
        onDisk = number.DeviceNumber == DiskNumber;
    } else {
        return status;
    }
    if (!onDisk) return STATUS_NO_MATCH;
    return ReadVolumePartition(Device, dynamic, Partition);
}

} // namespace

NTSTATUS ForEachDiskVolume(VolumeObject* Volume, DISK_VOLUME_OPERATION Operation, ULONG_PTR Value) {
    PAGED_CODE();
    if (!Volume || !Operation) return STATUS_INVALID_PARAMETER;
    if (!Volume->Device) return STATUS_INVALID_DEVICE_STATE;
    STORAGE_DEVICE_NUMBER disk{};
    // The disk to walk is the storage number of the volume's own bus-disk device.
    NTSTATUS status = GetStorageDeviceNumber(Volume->Device, &disk);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT* devices = nullptr;
    ULONG count = 0;
    status = WaitForVolumeInterfaces(&devices, &count);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); i++) {
        PartitionRecord partition{};
        NTSTATUS belongs = BelongsToDisk(devices[i], disk.DeviceNumber, &partition);
        // Passed-over devices leave status untouched, so a walk that matches nothing returns the
        // success of the interface query.
        if (belongs == STATUS_NO_MATCH || IsAbsentDeviceStatus(belongs)) continue;
        status = belongs;
        if (!NT_SUCCESS(status)) break;
        OwnedUnicodeString* name = nullptr;
        status = QueryObjectName(devices[i], &name);
        // The first failing name query or Operation ends the loop through its condition, and the
        // device list is still released below.
        if (NT_SUCCESS(status)) {
            status = Operation(Volume, Value, disk.DeviceNumber, partition.PartitionNumber, devices[i], &name->String,
                               nullptr, partition.StartingOffset, partition.Length);
        }
        FreeOwnedString(&name);
    }
    ReleaseVolumeDevices(&devices, count);
    return status;
}
