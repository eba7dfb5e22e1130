// The disk and volume requests of disk mode.
#include "DiskQueries.h"

#include "DeviceExtensionHeader.h"
#include "DeviceIoctl.h"
#include "ObjectNames.h"
#include "OwnedUnicodeString.h"
#include "PoolTags.h"
#include "Random.h"
#include "TaggedReference.h"
#include "Wildcard.h"

#include <ntddstor.h>

namespace {

// A layout's buffer starts with room for five entries and doubles while the disk answers that it is too
// small, up to 768 KiB: more than 5,000 entries, far beyond the 128 of a usual GPT disk, so a disk that still
// asks for more is answering wrongly, and the doubling stops there instead of taking ever more paged pool.
constexpr ULONG kFirstLayoutLength = 768;
constexpr ULONG kLargestLayoutLength = 768u << 10;
// The four slots of an MBR partition table, all of which SetDriveLayoutEx sends.
constexpr ULONG kInitialEntries = 4;
constexpr ULONGLONG kLargestMbrPartition = 0x20000000000ull; // 2 TiB
// Upper bound on how many volume devices one enumeration may hold.
constexpr ULONG kMaxVolumeInterfaces = 4096;

// The answers a disk may give to a buffer that is too small. Each of them lets the layout buffer
// double.
BOOLEAN IsTooSmallStatus(NTSTATUS Status) {
    return Status == STATUS_BUFFER_OVERFLOW || Status == STATUS_INFO_LENGTH_MISMATCH ||
           Status == STATUS_BUFFER_TOO_SMALL || Status == STATUS_INVALID_BUFFER_SIZE;
}

// LayoutLength must be at least the header. EntriesThatFit(768) is 5, and the 624-byte layout
// asserted below holds 4.
ULONG EntriesThatFit(ULONG LayoutLength) {
    return (LayoutLength - FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) /
           sizeof(PARTITION_INFORMATION_EX);
}

// Paged pool under the general tag; released with FreeCopy.
PVOID AllocateCopy(ULONG Length) { return PoolAllocateRoutine(Length, TAG_GENERAL, PagedPool); }

VOID FreeCopy(PVOID* Block) {
    // Accepts a NULL block, so failure paths can call it without checking.
    if (*Block) PoolFreeRoutine(Block);
}

// One pass over the present volume interfaces: counts them, or fills the array without duplicates. The
// present ones arrive on the registering thread while new ones may arrive at once on a worker thread: the
// pass is changed only under its lock.
struct InterfacePass {
    PDEVICE_OBJECT* Devices; // NULL on the counting pass
    ULONG Capacity;
    // On the counting pass this counts every arrival, duplicates included. On a filling pass it is
    // the number of devices stored.
    ULONG Count;
    BOOLEAN Overflow;
    KSPIN_LOCK Lock;
};

// Adds the device to the pass; FALSE when it is there already or does not fit (the caller keeps it).
BOOLEAN AddToPass(InterfacePass* Pass, PDEVICE_OBJECT Device) {
    KIRQL irql;
    KeAcquireSpinLock(&Pass->Lock, &irql);
    BOOLEAN added = FALSE;
    BOOLEAN present = FALSE;
    // A linear search, because the same interface can be reported both as existing and as newly
    // arrived. Each stored device holds one reference.
    for (ULONG i = 0; i < Pass->Count && !present; i++) present = Pass->Devices[i] == Device;
    if (!present) {
        if (Pass->Count == Pass->Capacity) {
            // A full array records the overflow, and WaitForVolumeInterfaces then runs the pass
            // again with more room.
            Pass->Overflow = TRUE;
        } else {
            Pass->Devices[Pass->Count++] = Device;
            added = TRUE;
        }
    }
    KeReleaseSpinLock(&Pass->Lock, irql);
    return added;
}

NTSTATUS VolumeInterfaceCallback(PVOID NotificationStructure, PVOID Context) {
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(NotificationStructure);
    auto* pass = static_cast<InterfacePass*>(Context);
    if (!notification || !(notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL)) return STATUS_SUCCESS;
    // Counting pass: no device is looked up or referenced; only the count is taken, under the
    // lock.
    if (!pass->Devices) {
        KIRQL irql;
        KeAcquireSpinLock(&pass->Lock, &irql);
        pass->Count++;
        KeReleaseSpinLock(&pass->Lock, irql);
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT device = nullptr;
    // A name that no longer opens is skipped.
    if (!NT_SUCCESS(GetDeviceObjectByName(notification->SymbolicLinkName, &device))) return STATUS_SUCCESS;
    // A device that is not kept, as a duplicate or for lack of room, gives up the reference taken
    // by its name.
    if (!AddToPass(pass, device)) DereferenceObjectTagged(device);
    return STATUS_SUCCESS;
}

NTSTATUS RunInterfacePass(InterfacePass* Pass) {
    PVOID entry = nullptr;
    // With existing interfaces included, the registration call itself delivers the present ones on
    // this thread before it returns.
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(&GUID_DEVINTERFACE_VOLUME), DriverObject, VolumeInterfaceCallback, Pass, &entry);
    if (!NT_SUCCESS(status)) return status;
    // Waits for arrivals delivered meanwhile on other threads: the pass is on this thread's stack.
    IoUnregisterPlugPlayNotificationEx(entry);
    return STATUS_SUCCESS;
}

BOOLEAN NameIsDynamicVolume(PDEVICE_OBJECT Volume, NTSTATUS* Status) {
    OwnedUnicodeString* name = nullptr;
    *Status = QueryObjectName(Volume, &name);
    // A failed query or an empty name yields FALSE with STATUS_UNRECOGNIZED_VOLUME.
    if (!NT_SUCCESS(*Status) || !name->String.Length) {
        FreeOwnedString(&name);
        *Status = STATUS_UNRECOGNIZED_VOLUME;
        return FALSE;
    }
    UNICODE_STRING pattern = RTL_CONSTANT_STRING(u"\\DEVICE\\HARDDISKDMVOLUMES\\PHYSICALDMVOLUMES\\*");
    // A case-insensitive match of the whole name. Whether it matches or not, *Status keeps the
    // query's success.
    BOOLEAN dynamic = MatchWildcard(&name->String, &pattern, MATCH_IGNORE_CASE);
    FreeOwnedString(&name);
    return dynamic;
}

} // namespace

BOOLEAN IsAbsentDeviceStatus(NTSTATUS Status) {
    // These three mean the device or its media is not there. The arrival callback treats them as
    // no answer rather than as an error.
    return Status == STATUS_NO_SUCH_DEVICE || Status == STATUS_NO_MEDIA_IN_DEVICE || Status == STATUS_BAD_DEVICE_TYPE;
}

NTSTATUS GetDriveLayoutEx(PDEVICE_OBJECT Disk, PDRIVE_LAYOUT_INFORMATION_EX* Layout) {
    PAGED_CODE();
    if (!Disk || !Layout) return STATUS_INVALID_PARAMETER;
    *Layout = nullptr;
    // Buffer sizes run 768, 1536, 3072 bytes and onward, eleven tries up to 768 KiB.
    for (ULONG length = kFirstLayoutLength; length <= kLargestLayoutLength; length *= 2) {
        auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(AllocateCopy(length));
        if (!layout) return STATUS_INSUFFICIENT_RESOURCES;
        // Zeroed, so an answer that copies nothing back leaves PartitionCount at 0.
        RtlZeroMemory(layout, length);
        NTSTATUS status = SendDeviceIoctl(Disk, 0, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout, length, nullptr);
        // The callers walk the entries a layout counts, so they must lie inside the copy. An overflow answer
        // copies back what fits, the header at least, which counts more entries than fit: one that does not
        // (nothing copied) is no answer.
        BOOLEAN fits = layout->PartitionCount <= EntriesThatFit(length);
        if (NT_SUCCESS(status) && fits) {
            *Layout = layout;
            return status;
        }
        FreeCopy(reinterpret_cast<PVOID*>(&layout));
        // Success with more entries than the buffer holds, or an overflow whose count does fit, is
        // a disk answering wrongly.
        if (NT_SUCCESS(status) || (status == STATUS_BUFFER_OVERFLOW && fits)) return STATUS_IO_DEVICE_ERROR;
        // Any other failure is the disk's own answer and ends the search.
        if (!IsTooSmallStatus(status)) return status;
    }
    // Still too small at 768 KiB.
    return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS SetDriveLayoutEx(PDEVICE_OBJECT Disk, ULONGLONG DiskSize, ULONG SectorSize) {
    PAGED_CODE();
    // At least two sectors: one in front of the partition and one inside it.
    if (!Disk || !SectorSize || DiskSize < 2ull * SectorSize) return STATUS_INVALID_PARAMETER;
    // Example: a 64 MiB disk with 512-byte sectors gets a partition starting at byte 512 and
    // 67,108,352 bytes long, or 131,071 sectors.
    ULONGLONG partitionLength = DiskSize - SectorSize;
    // MBR entries hold start and length as 32-bit sector counts, hence both limits.
    if (partitionLength > kLargestMbrPartition || partitionLength / SectorSize > 0xFFFFFFFFull)
        return STATUS_INVALID_PARAMETER;
    constexpr ULONG length =
        FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + kInitialEntries * sizeof(PARTITION_INFORMATION_EX);
    // The header plus four entries; the assert fixes the size the request carries.
    static_assert(length == 624);
    auto* layout = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(PoolAllocateRoutine(length, TAG_GENERAL, NonPagedPoolNx));
    if (!layout) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(layout, length);
    layout->PartitionStyle = PARTITION_STYLE_MBR;
    layout->PartitionCount = kInitialEntries;
    // A random disk signature for the new MBR.
    layout->Mbr.Signature = GenerateRandom();
    for (ULONG i = 0; i < kInitialEntries; i++) {
        layout->PartitionEntry[i].PartitionStyle = PARTITION_STYLE_MBR;
        layout->PartitionEntry[i].PartitionNumber = i + 1;
        // All four entries are marked for rewriting. Entries two to four keep zero offsets,
        // lengths and types.
        layout->PartitionEntry[i].RewritePartition = TRUE;
    }
    PARTITION_INFORMATION_EX& first = layout->PartitionEntry[0];
    first.StartingOffset.QuadPart = static_cast<LONGLONG>(SectorSize);
    first.PartitionLength.QuadPart = static_cast<LONGLONG>(partitionLength);
    // One recognized partition with the IFS type, from the second sector to the end of the disk.
    first.Mbr.PartitionType = PARTITION_IFS;
    first.Mbr.RecognizedPartition = TRUE;
    NTSTATUS status = SendDeviceIoctl(Disk, 0, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, length, nullptr, 0, nullptr);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&layout));
    return status;
}

NTSTATUS GetPartitionInfoEx(PDEVICE_OBJECT Volume, PartitionRecord* Partition) {
    PAGED_CODE();
    if (!Volume || !Partition) return STATUS_INVALID_PARAMETER;
    PARTITION_INFORMATION_EX info{};
    NTSTATUS status =
        SendDeviceIoctl(Volume, 0, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &info, sizeof(info), nullptr);
    if (!NT_SUCCESS(status)) return status;
    *Partition = {info.StartingOffset.QuadPart, info.PartitionLength.QuadPart, info.PartitionNumber, 0, FALSE};
    if (info.PartitionStyle == PARTITION_STYLE_MBR) {
        Partition->PartitionType = info.Mbr.PartitionType;
        Partition->BootIndicator = info.Mbr.BootIndicator;
    }
    return status;
}

NTSTATUS QueryVolumeNumber(PDEVICE_OBJECT Volume, PVOLUME_NUMBER Number) {
    PAGED_CODE();
    if (!Volume || !Number) return STATUS_INVALID_PARAMETER;
    // Zeroed first, so a failed request leaves no stale fields in Number.
    RtlZeroMemory(Number, sizeof(*Number));
    return SendDeviceIoctl(Volume, 0, IOCTL_VOLUME_QUERY_VOLUME_NUMBER, nullptr, 0, Number, sizeof(*Number), nullptr);
}

NTSTATUS GetDiskLength(PDEVICE_OBJECT Volume, PartitionRecord* Partition, PULONG VolumeNumber) {
    PAGED_CODE();
    if (!Volume || !Partition) return STATUS_INVALID_PARAMETER;
    GET_LENGTH_INFORMATION length{};
    NTSTATUS status =
        SendDeviceIoctl(Volume, 0, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), nullptr);
    if (!NT_SUCCESS(status)) return status;
    *Partition = {0, length.Length.QuadPart, 0, PARTITION_LDM, FALSE};
    if (VolumeNumber) {
        VOLUME_NUMBER number;
        status = QueryVolumeNumber(Volume, &number);
        // A failed volume-number query is returned even though Partition is already filled in.
        if (NT_SUCCESS(status)) *VolumeNumber = number.VolumeNumber;
    }
    return status;
}

NTSTATUS GetVolumeDiskExtents(PDEVICE_OBJECT Volume, PVOLUME_DISK_EXTENTS* Extents) {
    PAGED_CODE();
    if (!Volume || !Extents) return STATUS_INVALID_PARAMETER;
    *Extents = nullptr;
    VOLUME_DISK_EXTENTS first{};
    // Asked first with room for one extent. A volume spanning more answers STATUS_BUFFER_OVERFLOW
    // with the count already filled in.
    NTSTATUS status =
        SendDeviceIoctl(Volume, 0, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &first, sizeof(first), nullptr);
    ULONG length = sizeof(first);
    if (status == STATUS_BUFFER_OVERFLOW) {
        // The count is in the part that was copied back.
        if (first.NumberOfDiskExtents == 0 || first.NumberOfDiskExtents > 0xFFFF) return STATUS_IO_DEVICE_ERROR;
        // The 8 is the count field plus its padding before the extent array. Example: 3 extents
        // give 3 × 24 + 8 = 80 bytes.
        length = first.NumberOfDiskExtents * sizeof(DISK_EXTENT) + 8;
    } else if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID block = AllocateCopy(length);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(block, length);
    // An answer that fit in the first query is copied rather than asked for again.
    if (length == sizeof(first)) {
        RtlCopyMemory(block, &first, sizeof(first));
    } else {
        status = SendDeviceIoctl(Volume, 0, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, block, length, nullptr);
        if (!NT_SUCCESS(status)) {
            FreeCopy(&block);
            return status;
        }
    }
    *Extents = static_cast<PVOLUME_DISK_EXTENTS>(block);
    return STATUS_SUCCESS;
}

NTSTATUS IsDynamicVolume(PDEVICE_OBJECT Volume, PBOOLEAN Dynamic) {
    PAGED_CODE();
    if (!Volume || !Dynamic) return STATUS_INVALID_PARAMETER;
    UCHAR answer = 0;
    // First the volume's own answer: one byte, nonzero for dynamic.
    if (NT_SUCCESS(SendDeviceIoctl(Volume, 0, IOCTL_VOLUME_IS_DYNAMIC, nullptr, 0, &answer, 1, nullptr))) {
        *Dynamic = answer != 0;
        return STATUS_SUCCESS;
    }
    VOLUME_NUMBER number;
    // Next, a volume manager name starting with the four characters D, M, I, O.
    if (NT_SUCCESS(QueryVolumeNumber(Volume, &number)) && number.VolumeManagerName[0] == u'D' &&
        number.VolumeManagerName[1] == u'M' && number.VolumeManagerName[2] == u'I' &&
        number.VolumeManagerName[3] == u'O') {
        *Dynamic = TRUE;
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    *Dynamic = NameIsDynamicVolume(Volume, &status);
    return status;
}

NTSTATUS GetDynamicVolumeExtents(PDEVICE_OBJECT Volume, PULONG VolumeNumber, PVOLUME_DISK_EXTENTS* Extents) {
    PAGED_CODE();
    if (!Volume || !VolumeNumber || !Extents) return STATUS_INVALID_PARAMETER;
    BOOLEAN dynamic = FALSE;
    NTSTATUS status = IsDynamicVolume(Volume, &dynamic);
    if (!NT_SUCCESS(status)) return status;
    // A basic volume is refused with STATUS_WRONG_VOLUME.
    if (!dynamic) return STATUS_WRONG_VOLUME;
    VOLUME_NUMBER number;
    status = QueryVolumeNumber(Volume, &number);
    if (!NT_SUCCESS(status)) return status;
    *VolumeNumber = number.VolumeNumber;
    return GetVolumeDiskExtents(Volume, Extents);
}

NTSTATUS WaitForVolumeInterfaces(PDEVICE_OBJECT** Devices, PULONG Count) {
    PAGED_CODE();
    if (!Devices || !Count) return STATUS_INVALID_PARAMETER;
    *Devices = nullptr;
    *Count = 0;
    InterfacePass counting{};
    KeInitializeSpinLock(&counting.Lock);
    NTSTATUS status = RunInterfacePass(&counting);
    // Zero interfaces returns success with no array.
    if (!NT_SUCCESS(status) || counting.Count == 0) return status;
    // Interfaces that arrive between the passes or during the filling one make it overflow: it is run again
    // with twice the room while the list grows, up to the most there may be.
    for (ULONG capacity = counting.Count;; capacity *= 2) {
        if (capacity > kMaxVolumeInterfaces) return STATUS_INSUFFICIENT_RESOURCES;
        auto* devices = static_cast<PDEVICE_OBJECT*>(AllocateCopy(capacity * sizeof(PDEVICE_OBJECT)));
        if (!devices) return STATUS_INSUFFICIENT_RESOURCES;
        InterfacePass filling{devices, capacity, 0, FALSE, {}};
        KeInitializeSpinLock(&filling.Lock);
        status = RunInterfacePass(&filling);
        if (!NT_SUCCESS(status) || filling.Overflow) {
            // The partial array is released, references included, before a larger one is tried.
            ReleaseVolumeDevices(&devices, filling.Count);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        *Devices = devices;
        *Count = filling.Count;
        return STATUS_SUCCESS;
    }
}

VOID ReleaseVolumeDevices(PDEVICE_OBJECT** Devices, ULONG Count) {
    // A NULL array has nothing to release.
    if (!*Devices) return;
    // Each of the first Count entries holds one reference taken by the filling pass.
    for (ULONG i = 0; i < Count; i++) DereferenceObjectTagged((*Devices)[i]);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(Devices));
}
