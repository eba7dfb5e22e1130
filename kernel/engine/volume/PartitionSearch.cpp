// Matching volume devices to the disk they lie on.
#include "PartitionSearch.h"

#include "DeviceIoctl.h"
#include "PoolTags.h"
#include "TaggedReference.h"

namespace {

// ANY_NUMBER as the wanted value matches every actual one: Wanted(ANY_NUMBER, 5) is TRUE,
// Wanted(2, 5) is FALSE.
BOOLEAN Wanted(ULONG Wanted, ULONG Actual) { return Wanted == ANY_NUMBER || Wanted == Actual; }

// The extent of a dynamic volume on the disk, when it has one.
NTSTATUS DynamicMatch(PDEVICE_OBJECT Volume, ULONG DiskNumber, ULONG PartitionNumber, PartitionRecord* Partition) {
    ULONG number = 0;
    PVOLUME_DISK_EXTENTS extents = nullptr;
    NTSTATUS status = GetDynamicVolumeExtents(Volume, &number, &extents);
    // A failing extents query, such as STATUS_WRONG_VOLUME for a basic volume, goes back as the
    // match result.
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NO_MATCH;
    // For a dynamic volume the wanted partition number is compared with its volume number, not
    // with a partition number.
    if (Wanted(PartitionNumber, number)) {
        for (ULONG i = 0; i < extents->NumberOfDiskExtents; i++) {
            const DISK_EXTENT& extent = extents->Extents[i];
            if (!Wanted(DiskNumber, extent.DiskNumber)) continue;
            // The first extent on the wanted disk becomes the record, typed PARTITION_LDM and
            // never a boot partition.
            if (Partition)
                *Partition = {extent.StartingOffset.QuadPart, extent.ExtentLength.QuadPart, number, PARTITION_LDM,
                              FALSE};
            status = STATUS_SUCCESS;
            break;
        }
    }
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&extents));
    return status;
}

// A basic volume: its storage number, the disk taken from its first extent when it has one.
NTSTATUS BasicMatch(PDEVICE_OBJECT Volume, ULONG DiskNumber, ULONG PartitionNumber) {
    STORAGE_DEVICE_NUMBER number{};
    NTSTATUS status = GetStorageDeviceNumber(Volume, &number);
    if (!NT_SUCCESS(status)) return status;
    ULONG disk = number.DeviceNumber;
    // Unless the storage partition number is all ones, the disk comes from the first extent; a
    // failing or empty extents query keeps the storage number's disk.
    if (number.PartitionNumber != 0xFFFFFFFF) {
        PVOLUME_DISK_EXTENTS extents = nullptr;
        if (NT_SUCCESS(GetVolumeDiskExtents(Volume, &extents))) {
            if (extents->NumberOfDiskExtents) disk = extents->Extents[0].DiskNumber;
            PoolFreeRoutine(reinterpret_cast<PVOID*>(&extents));
        }
    }
    // Both numbers must be wanted: a disk of ANY_NUMBER with partition 2 matches partition 2 of
    // any disk.
    return Wanted(DiskNumber, disk) && Wanted(PartitionNumber, number.PartitionNumber) ? STATUS_SUCCESS
                                                                                       : STATUS_NO_MATCH;
}

// Whether the volume is dynamic; a storage number that says "wrong volume" marks one too.
NTSTATUS VolumeIsDynamic(PDEVICE_OBJECT Volume, PBOOLEAN Dynamic) {
    NTSTATUS status = IsDynamicVolume(Volume, Dynamic);
    if (!NT_SUCCESS(status) || *Dynamic) return status;
    STORAGE_DEVICE_NUMBER number{};
    // Any other result of the storage query, failure included, leaves the volume basic and returns
    // success.
    if (GetStorageDeviceNumber(Volume, &number) == STATUS_WRONG_VOLUME) *Dynamic = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS MatchVolume(PDEVICE_OBJECT Volume, ULONG DeviceType, ULONG DiskNumber, ULONG PartitionNumber,
                     BOOLEAN TypeForDynamic, PartitionRecord* Partition) {
    BOOLEAN dynamic = FALSE;
    NTSTATUS status = VolumeIsDynamic(Volume, &dynamic);
    if (!NT_SUCCESS(status)) return status;
    // The device type is always compared for a basic volume, and for a dynamic one only when
    // TypeForDynamic is set: IsVolumeOnDisk sets it, FindPartitionVolume does not.
    if ((!dynamic || TypeForDynamic) && !Wanted(DeviceType, Volume->DeviceType)) return STATUS_NO_MATCH;
    if (dynamic) return DynamicMatch(Volume, DiskNumber, PartitionNumber, Partition);
    status = BasicMatch(Volume, DiskNumber, PartitionNumber);
    // Partition information is read only for a matching basic volume, and only when a record is
    // asked for.
    if (NT_SUCCESS(status) && Partition) status = GetPartitionInfoEx(Volume, Partition);
    return status;
}

} // namespace

NTSTATUS IsVolumeOnDisk(PDEVICE_OBJECT Volume, ULONG DeviceType, ULONG DiskNumber, ULONG PartitionNumber) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    return MatchVolume(Volume, DeviceType, DiskNumber, PartitionNumber, TRUE, nullptr);
}

NTSTATUS ReadVolumePartition(PDEVICE_OBJECT Volume, BOOLEAN Dynamic, PartitionRecord* Partition) {
    PAGED_CODE();
    // For a dynamic volume the whole volume is the record, and its volume number lands in
    // PartitionNumber.
    if (Dynamic) return GetDiskLength(Volume, Partition, &Partition->PartitionNumber);
    return GetPartitionInfoEx(Volume, Partition);
}

NTSTATUS FindPartitionVolume(ULONG DiskNumber, ULONG PartitionNumber, ULONG DeviceType, PDEVICE_OBJECT* Volume,
                             PartitionRecord* Partition) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    *Volume = nullptr;
    PDEVICE_OBJECT* devices = nullptr;
    ULONG count = 0;
    NTSTATUS status = WaitForVolumeInterfaces(&devices, &count);
    if (!NT_SUCCESS(status)) return status;
    // STATUS_NOT_FOUND survives only when every device is passed over.
    status = STATUS_NOT_FOUND;
    for (ULONG i = 0; i < count; i++) {
        PartitionRecord partition{};
        NTSTATUS match = MatchVolume(devices[i], DeviceType, DiskNumber, PartitionNumber, FALSE, &partition);
        // The first result that is neither a no-match nor an absent-device status ends the search,
        // whether it is a success or a failure.
        if (match == STATUS_NO_MATCH || IsAbsentDeviceStatus(match)) continue;
        if (NT_SUCCESS(match)) {
            // The extra reference keeps the returned device alive after ReleaseVolumeDevices drops
            // the list's own references.
            ReferenceObjectTagged(devices[i]);
            *Volume = devices[i];
            if (Partition) *Partition = partition;
        }
        status = match;
        break;
    }
    ReleaseVolumeDevices(&devices, count);
    return status;
}
