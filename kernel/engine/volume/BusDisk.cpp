// A disk-mode volume's disk on the bus.
#include "BusDisk.h"

#include "DeviceExtensionHeader.h"
#include "DeviceIoctl.h"
#include "DiskQueries.h"
#include "EngineState.h"
#include "OwnedUnicodeString.h"
#include "PartitionSearch.h"
#include "TaggedReference.h"
#include "VolumeStore.h"

#include <ntddk.h>
#include <ntddstor.h>

namespace {

constexpr ULONG kLargestTransfer = 0x8000000; // 128 MiB
// Sixty seconds in 100 ns units (60 × 10,000,000). It is negated where it is used, which makes it
// a relative timeout.
constexpr LONGLONG kArrivalTimeout = 60LL * 10000000LL;
constexpr ULONG kIoCapablePolls = 600;
// 100 ms in 100 ns units. With 600 polls, a volume gets about one minute to become I/O capable.
constexpr LONGLONG kPollInterval = 100LL * 10000LL;

struct FlagMapping {
    ULONG MountFlag;
    ULONG DiskFlag;
};
// Each mount bit that is set adds its bus flag. A mount bit with no entry here never reaches the
// bus.
constexpr FlagMapping kDiskFlags[] = {
    {MEMV_MOUNT_DISK_HIDDEN, DISKBUS_DISK_HIDDEN},
    {MEMV_MOUNT_REMOVABLE, DISKBUS_DISK_REMOVABLE},
    {MEMV_MOUNT_DISK_SILENT_INSTALL, DISKBUS_DISK_SILENT_INSTALL},
    {MEMV_MOUNT_DISK_SURPRISE_REMOVAL_OK, DISKBUS_DISK_SURPRISE_REMOVAL_OK},
    {MEMV_MOUNT_DISK_INITIALIZE, DISKBUS_DISK_INITIALIZE_LAYOUT},
};

// The partition types Windows mounts as basic volumes.
BOOLEAN IsBasicMbrType(UCHAR Type) {
    static const UCHAR kTypes[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0xEF};
    // A type counts as basic if it matches a listed value or falls in the inclusive range checked
    // below.
    for (UCHAR type : kTypes) {
        if (type == Type) return TRUE;
    }
    return Type >= 0x27 && Type <= 0x2D;
}

// An MBR entry is dynamic only with type PARTITION_LDM, and a GPT entry only with one of the two
// LDM GUIDs. Entries of any other style never are.
BOOLEAN IsDynamicPartition(const PARTITION_INFORMATION_EX& Partition) {
    if (Partition.PartitionStyle == PARTITION_STYLE_MBR) return Partition.Mbr.PartitionType == PARTITION_LDM;
    if (Partition.PartitionStyle != PARTITION_STYLE_GPT) return FALSE;
    return Partition.Gpt.PartitionType == PARTITION_LDM_METADATA_GUID ||
           Partition.Gpt.PartitionType == PARTITION_LDM_DATA_GUID;
}

// Only MBR and GPT entries can be basic. For GPT, only the basic data type counts.
BOOLEAN IsBasicPartition(const PARTITION_INFORMATION_EX& Partition) {
    if (Partition.PartitionStyle == PARTITION_STYLE_MBR) return IsBasicMbrType(Partition.Mbr.PartitionType);
    return Partition.PartitionStyle == PARTITION_STYLE_GPT && Partition.Gpt.PartitionType == PARTITION_BASIC_DATA_GUID;
}

// Whether the disk's present table holds a partition whose volume is worth waiting for.
NTSTATUS LayoutWantsWait(PDEVICE_OBJECT Disk, PBOOLEAN Wait) {
    *Wait = FALSE;
    // The table is read through the top of the disk's device stack. That reference is dropped as
    // soon as the read returns.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Disk);
    if (!top) return STATUS_INVALID_DEVICE_STATE;
    PDRIVE_LAYOUT_INFORMATION_EX layout = nullptr;
    NTSTATUS status = IoReadPartitionTableEx(top, &layout);
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status)) return status;
    // One basic entry makes the disk worth waiting for, unless any entry is dynamic. An empty
    // table leaves both flags FALSE, so there is no wait.
    BOOLEAN basic = FALSE, dynamic = FALSE;
    for (ULONG i = 0; i < layout->PartitionCount; i++) {
        dynamic = dynamic || IsDynamicPartition(layout->PartitionEntry[i]);
        basic = basic || IsBasicPartition(layout->PartitionEntry[i]);
    }
    ExFreePool(layout);
    // Dynamic disks are the volume manager's, which builds their volumes in its own time.
    *Wait = basic && !dynamic;
    return STATUS_SUCCESS;
}

// What the arrival callback hands the waiter. Lives on the waiter's stack until the registration is gone
// (unregistering waits for callbacks that run).
struct ArrivalWait {
    ULONG DiskNumber;
    ULONG DeviceType;
    KEVENT Event;
    PDEVICE_OBJECT Found; // referenced
    NTSTATUS Status;
    // Set once, by whichever callback answers first. Later callbacks see it and leave, and the
    // waiter reads it after the wait ends.
    volatile LONG Signalled;
};

NTSTATUS VolumeArrivalCallback(PVOID NotificationStructure, PVOID Context) {
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(NotificationStructure);
    auto* wait = static_cast<ArrivalWait*>(Context);
    // Only arrivals matter; removals and other events are ignored.
    if (!notification || !(notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL)) return STATUS_SUCCESS;
    // An early exit once an answer is in. The exchange below is what actually makes the first
    // answer win.
    if (ReadAcquire(&wait->Signalled)) return STATUS_SUCCESS;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = GetDeviceObjectByName(notification->SymbolicLinkName, &device);
    // Matches the volume against the waited disk's number and device type, with any partition
    // number.
    if (NT_SUCCESS(status)) status = IsVolumeOnDisk(device, wait->DeviceType, wait->DiskNumber, ANY_NUMBER);
    // A volume of another disk, or one already gone, is no answer: its reference is dropped and
    // the wait goes on. Any other failure ends the wait with that status.
    if (status == STATUS_NO_MATCH || IsAbsentDeviceStatus(status) || status == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (device) DereferenceObjectTagged(device);
        return STATUS_SUCCESS;
    }
    // Arrivals are delivered one registration at a time, but existing ones and new ones may meet: the first
    // answer stays.
    if (InterlockedExchange(&wait->Signalled, 1)) {
        if (device) DereferenceObjectTagged(device);
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        // The reference passes to the wait, and WaitForArrival drops it.
        wait->Found = device;
    } else if (device) {
        DereferenceObjectTagged(device);
    }
    wait->Status = status;
    KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS WaitForArrival(const STORAGE_DEVICE_NUMBER& Number) {
    // The disk's number and type, an event still to be initialized, no device, success, and not
    // yet signalled.
    ArrivalWait wait{Number.DeviceNumber, Number.DeviceType, {}, nullptr, STATUS_SUCCESS, 0};
    KeInitializeEvent(&wait.Event, NotificationEvent, FALSE);
    PVOID entry = nullptr;
    // Present volume interfaces are reported as well as new ones. A volume that arrived before
    // registration therefore still ends the wait.
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        const_cast<GUID*>(&GUID_DEVINTERFACE_VOLUME), DriverObject, VolumeArrivalCallback, &wait, &entry);
    // A failed registration is reported as not ready, the same as a timeout.
    if (!NT_SUCCESS(status)) return STATUS_DEVICE_NOT_READY;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kArrivalTimeout;
    status = KeWaitForSingleObject(&wait.Event, Executive, KernelMode, FALSE, &timeout);
    // Unregistered before anything the callback kept is released: no late arrival can store a reference
    // after that.
    IoUnregisterPlugPlayNotificationEx(entry);
    // Only the arrival matters here. The device found is released at once, and
    // WaitForPartitionVolume looks the volume up again.
    if (wait.Found) DereferenceObjectTagged(wait.Found);
    // A timeout, no answer at all, or an answer carrying a failure status all read as not ready.
    if (status == STATUS_TIMEOUT || !wait.Signalled || !NT_SUCCESS(wait.Status)) return STATUS_DEVICE_NOT_READY;
    return STATUS_SUCCESS;
}

NTSTATUS PollIoCapable(PDEVICE_OBJECT Volume) {
    for (ULONG poll = 0; poll < kIoCapablePolls; poll++) {
        // The first success of IOCTL_VOLUME_IS_IO_CAPABLE ends the loop.
        if (NT_SUCCESS(SendDeviceIoctl(Volume, 0, IOCTL_VOLUME_IS_IO_CAPABLE, nullptr, 0, nullptr, 0, nullptr)))
            return STATUS_SUCCESS;
        // The pause is taken only below DISPATCH_LEVEL, where a thread may wait. At DISPATCH_LEVEL
        // the 600 polls follow one another with no delay.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            LARGE_INTEGER interval;
            interval.QuadPart = -kPollInterval;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    return STATUS_DEVICE_NOT_READY;
}

} // namespace

DISKBUS_CREATE_DISK_INPUT BuildCreateDiskInput(VolumeObject* Volume, ULONG MountFlags) {
    DISKBUS_CREATE_DISK_INPUT input{};
    // The input starts zeroed, so a mount bit that is clear leaves its disk flag clear.
    for (const FlagMapping& mapping : kDiskFlags) {
        if (MountFlags & mapping.MountFlag) input.DiskFlags |= mapping.DiskFlag;
    }
    // The bus answers MODE SENSE and writes of a read-only disk itself, with write protection.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_READ_ONLY)) input.DiskFlags |= DISKBUS_DISK_READ_ONLY;
    VolumeStore* store = Volume->Store;
    // The context is the volume's own address. EnterBusDisk finds the listed volume by comparing
    // against it.
    input.EngineContext = reinterpret_cast<ULONG_PTR>(Volume);
    input.DiskSize = store->StoreLength;
    input.SectorSize = store->StoreSectorSize;
    PDEVICE_OBJECT imageDevice = store->ImageFileObject ? store->ImageFileObject->DeviceObject : nullptr;
    // Without an image file, the alignment is 1, which places no constraint.
    input.AlignmentRequirement = imageDevice ? imageDevice->AlignmentRequirement : 1;
    // Example: a 64 MiB store gives 64 MiB, and a 1 GiB store gives 128 MiB. The result never
    // exceeds kLargestTransfer, so it fits the ULONG.
    input.MaxTransferLength =
        static_cast<ULONG>(store->StoreLength < kLargestTransfer ? store->StoreLength : kLargestTransfer);
    const DISK_GEOMETRY& geometry = Volume->Geometry;
    // A disk below one cylinder still reports one: the class driver takes a zero-cylinder disk for no disk.
    input.Geometry.Cylinders = geometry.Cylinders.QuadPart ? geometry.Cylinders.QuadPart : 1;
    input.Geometry.MediaType = geometry.MediaType;
    input.Geometry.TracksPerCylinder = geometry.TracksPerCylinder;
    input.Geometry.SectorsPerTrack = geometry.SectorsPerTrack;
    input.Geometry.BytesPerSector = geometry.BytesPerSector;
    return input;
}

NTSTATUS RemoveBusDisk(VolumeObject* Volume) {
    PAGED_CODE();
    if (!BusControlDevice) return STATUS_INVALID_DEVICE_STATE;
    // The first field is zero. The second names the volume by the same address used as the create
    // request's context.
    DISKBUS_REMOVE_DISK_INPUT input{0, reinterpret_cast<ULONG_PTR>(Volume)};
    ULONG returned = 0;
    NTSTATUS status = SendDeviceIoctl(BusControlDevice, DEVICE_IOCTL_INTERNAL, IOCTL_DISKBUS_REMOVE_DISK, &input,
                                      sizeof(input), nullptr, 0, &returned);
    // The removal request has no output buffer, so any bytes returned mean the bus answered
    // wrongly.
    if (NT_SUCCESS(status) && returned != 0) status = STATUS_DEVICE_DATA_ERROR;
    return status;
}

NTSTATUS EnableDiskCache(PDEVICE_OBJECT Disk) {
    PAGED_CODE();
    DISK_CACHE_INFORMATION cache{};
    cache.ReadCacheEnabled = TRUE;
    cache.WriteCacheEnabled = TRUE;
    return SendDeviceIoctl(Disk, 0, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof(cache), nullptr, 0, nullptr);
}

NTSTATUS WaitForPartitionVolume(PDEVICE_OBJECT Disk) {
    PAGED_CODE();
    STORAGE_DEVICE_NUMBER number{};
    // The arrival callback matches volumes against this disk's number and device type.
    NTSTATUS status = GetStorageDeviceNumber(Disk, &number);
    if (!NT_SUCCESS(status)) return status;
    status = WaitForArrival(number);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT volume = nullptr;
    status = FindPartitionVolume(number.DeviceNumber, ANY_NUMBER, number.DeviceType, &volume, nullptr);
    // A volume arrived but is no longer found. This is reported as not ready, like a timeout.
    if (status == STATUS_NOT_FOUND) return STATUS_DEVICE_NOT_READY;
    if (!NT_SUCCESS(status)) return status;
    status = PollIoCapable(volume);
    // The reference from FindPartitionVolume is dropped whatever the polls answered.
    DereferenceObjectTagged(volume);
    return status;
}

NTSTATUS CreateBusDisk(VolumeObject* Volume, const DISKBUS_CREATE_DISK_INPUT& Input) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    if (!BusControlDevice) return STATUS_INVALID_DEVICE_STATE;
    // The request sends this local copy. The checks below still read the caller's Input.
    DISKBUS_CREATE_DISK_INPUT input = Input;
    PDEVICE_OBJECT disk = nullptr;
    ULONG returned = 0;
    NTSTATUS status = SendDeviceIoctl(BusControlDevice, DEVICE_IOCTL_INTERNAL, IOCTL_DISKBUS_CREATE_DISK, &input,
                                      sizeof(input), &disk, sizeof(disk), &returned);
    if (!NT_SUCCESS(status)) return status;
    // The output must be exactly one device pointer. A short or NULL answer is a data error, and a
    // disk that did get created is removed before returning.
    if (returned != sizeof(disk) || !disk) {
        if (disk) RemoveBusDisk(Volume);
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The volume holds its own reference to the disk from here on.
    ObReferenceObject(disk);
    Volume->Device = disk;

    // Writing the first layout always leads to a wait. Otherwise the present layout's entries
    // decide whether to wait.
    BOOLEAN wait = TRUE;
    if (Input.DiskFlags & DISKBUS_DISK_INITIALIZE_LAYOUT) {
        status = SetDriveLayoutEx(disk, Input.DiskSize, Input.SectorSize);
    } else {
        status = LayoutWantsWait(disk, &wait);
    }
    if (NT_SUCCESS(status) && wait) status = WaitForPartitionVolume(disk);
    // The caller's clean-up removes the disk (the volume's device) on failure.
    return status;
}

VOID ListBusDisk(VolumeObject* Volume) {
    // The event and the count are ready before the volume is listed, so a callback can enter as
    // soon as it is listed.
    KeInitializeEvent(&Volume->BusCallsDrained, NotificationEvent, FALSE);
    Volume->BusCalls = 1; // the listing's own count
    KIRQL irql;
    KeAcquireSpinLock(&BusDisks.Lock, &irql);
    InsertTailList(&BusDisks.Volumes, &Volume->BusDiskLink);
    // Set together with the insertion under the lock, so UnlistBusDisk can tell whether there is
    // anything to remove.
    Volume->BusDiskListed = TRUE;
    KeReleaseSpinLock(&BusDisks.Lock, irql);
}

VOID UnlistBusDisk(VolumeObject* Volume) {
    KIRQL irql;
    KeAcquireSpinLock(&BusDisks.Lock, &irql);
    // Tested and cleared under the lock. A second unlisting finds FALSE and returns without
    // dropping the count again.
    BOOLEAN listed = Volume->BusDiskListed;
    if (listed) {
        RemoveEntryList(&Volume->BusDiskLink);
        Volume->BusDiskListed = FALSE;
    }
    KeReleaseSpinLock(&BusDisks.Lock, irql);
    if (!listed) return;
    // Drops the listing's own count. The event is set by the last callback to leave, or right here
    // if none is inside.
    LeaveBusDisk(Volume);
    KeWaitForSingleObject(&Volume->BusCallsDrained, Executive, KernelMode, FALSE, nullptr);
}

// The search and the count increment happen under the same lock. A volume therefore cannot be
// unlisted and drained between being found and being counted in.
VolumeObject* EnterBusDisk(ULONGLONG EngineContext) {
    VolumeObject* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&BusDisks.Lock, &irql);
    for (PLIST_ENTRY link = BusDisks.Volumes.Flink; link != &BusDisks.Volumes; link = link->Flink) {
        VolumeObject* volume = CONTAINING_RECORD(link, VolumeObject, BusDiskLink);
        // The context is only compared with listed volumes' addresses; it is never dereferenced
        // itself.
        if (reinterpret_cast<ULONG_PTR>(volume) != EngineContext) continue;
        InterlockedIncrement(&volume->BusCalls);
        found = volume;
        break;
    }
    KeReleaseSpinLock(&BusDisks.Lock, irql);
    return found;
}

VOID LeaveBusDisk(VolumeObject* Volume) {
    // The count can reach zero only after UnlistBusDisk has dropped the listing's own count, so
    // the event means no callback remains inside.
    if (InterlockedDecrement(&Volume->BusCalls) == 0) KeSetEvent(&Volume->BusCallsDrained, IO_NO_INCREMENT, FALSE);
}
