// The disk class driver's FDO: attached to a disk PDO by AddDevice, named "\Device\Harddisk<n>\DR<n>" and
// linked as "\Device\Harddisk<n>\Partition0" and "\DosDevices\PhysicalDrive<n>". At its start it claims the
// device and learns it with INQUIRY and READ CAPACITY, enables GUID_DEVINTERFACE_DISK on the PDO and makes
// the partition volumes; at its removal they all go again.
#include "StorageStack.h"

#include "Io.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace ntos::storage {
namespace {

// Formats into 96 chars, cutting longer text short, and widens each char to char16_t. Formats with
// one %u ignore b.
std::u16string Text(const char* format, ULONG a, ULONG b = 0) {
    char text[96];
    std::snprintf(text, sizeof(text), format, (unsigned)a, (unsigned)b);
    return std::u16string(text, text + std::strlen(text));
}

UNICODE_STRING View(const std::u16string& text) {
    // Lengths are in bytes and exclude the terminator. The UNICODE_STRING points into text, so the
    // string must outlive it.
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}

// Disk 2 gives "\Device\Harddisk2\DR2", inside the directory that DiskAddDevice makes for that
// number.
std::u16string DeviceName(ULONG disk) { return Text("\\Device\\Harddisk%u\\DR%u", disk, disk); }
std::u16string WholeDiskLink(ULONG disk) { return Text("\\Device\\Harddisk%u\\Partition0", disk); }
std::u16string PhysicalDriveLink(ULONG disk) { return Text("\\DosDevices\\PhysicalDrive%u", disk); }

NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP is still ours to complete
    // after the wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the devices below to finish it; the request stays ours.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    // The event is waited on only when the call pends. Otherwise the completion routine has
    // already run and the status is in the IRP.
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS Inquire(DiskExtension* disk) {
    auto* data = static_cast<PINQUIRYDATA>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(INQUIRYDATA), kStorageTag));
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(data, 0, sizeof(INQUIRYDATA));
    ScsiCommand c;
    c.CdbLength = 6;
    c.Cdb.CDB6INQUIRY3.OperationCode = SCSIOP_INQUIRY;
    c.Cdb.CDB6INQUIRY3.AllocationLength = INQUIRYDATABUFFERSIZE;
    c.Direction = SRB_FLAGS_DATA_IN;
    c.Buffer = data;
    c.Length = INQUIRYDATABUFFERSIZE;
    NTSTATUS status = SendScsi(disk, c);
    if (NT_SUCCESS(status)) {
        disk->Inquiry = *data;
        disk->Removable = data->RemovableMedia != 0;
        // A device of another type is refused, though its inquiry data and removable flag have
        // already been stored.
        if (data->DeviceType != DIRECT_ACCESS_DEVICE) status = STATUS_BAD_DEVICE_TYPE;
    }
    ExFreePoolWithTag(data, kStorageTag);
    return status;
}

// READ CAPACITY(10), and READ CAPACITY(16) for a disk whose last block does not fit 32 bits.
NTSTATUS ReadCapacity(DiskExtension* disk) {
    // 32 bytes hold both the 8-byte READ CAPACITY(10) reply and the longer READ CAPACITY(16)
    // reply, whose fields are big-endian.
    auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kStorageTag));
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(data, 0, 32);
    ScsiCommand c;
    c.CdbLength = 10;
    c.Cdb.CDB10.OperationCode = SCSIOP_READ_CAPACITY;
    c.Direction = SRB_FLAGS_DATA_IN;
    c.Buffer = data;
    c.Length = sizeof(READ_CAPACITY_DATA);
    NTSTATUS status = SendScsi(disk, c);
    ULONGLONG last = GetBig(data, 4);
    ULONG blockSize = (ULONG)GetBig(data + 4, 4);
    // A last block of 0xFFFFFFFF from the 10-byte command means the real value does not fit, so
    // the 16-byte command is sent into the same buffer.
    if (NT_SUCCESS(status) && last == 0xFFFFFFFF) {
        ScsiCommand c16;
        c16.CdbLength = 16;
        c16.Cdb.READ_CAPACITY16.OperationCode = SCSIOP_READ_CAPACITY16;
        c16.Cdb.READ_CAPACITY16.ServiceAction = SERVICE_ACTION_READ_CAPACITY16;
        PutBig(c16.Cdb.READ_CAPACITY16.AllocationLength, sizeof(READ_CAPACITY_DATA_EX), 4);
        c16.Direction = SRB_FLAGS_DATA_IN;
        c16.Buffer = data;
        c16.Length = sizeof(READ_CAPACITY_DATA_EX);
        status = SendScsi(disk, c16);
        last = GetBig(data, 8);
        blockSize = (ULONG)GetBig(data + 8, 4);
    }
    ExFreePoolWithTag(data, kStorageTag);
    if (!NT_SUCCESS(status)) return status;
    // Block sizes must be nonzero multiples of 512, so 4096 passes and 520 fails.
    if (blockSize == 0 || blockSize % 512) return STATUS_DEVICE_DATA_ERROR;
    disk->BytesPerSector = blockSize;
    // Last block 0x3FFFFF with 512-byte blocks gives 0x400000 * 512 = 2147483648 bytes.
    disk->DiskLength = (last + 1) * blockSize;
    return STATUS_SUCCESS;
}

// The largest transfer one SRB may carry, from the adapter's descriptor (64 KiB when it has none).
void LearnMaximumTransfer(DiskExtension* disk) {
    STORAGE_PROPERTY_QUERY query{StorageAdapterProperty, PropertyStandardQuery, {0}};
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    ULONG_PTR information = 0;
    ULONG maximum = 0x10000;
    NTSTATUS status = SendControl(disk->Lower, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &adapter,
                                  sizeof(adapter), false, &information);
    if (NT_SUCCESS(status) && information >= sizeof(adapter) && adapter.MaximumTransferLength) {
        maximum = adapter.MaximumTransferLength;
        // For example, a length of 0x20000 with 17 physical pages and 4096-byte pages gives 16 *
        // 4096 = 65536, the smaller of the two, which becomes the maximum.
        if (adapter.MaximumPhysicalPages > 1) {
            ULONGLONG byPages = (ULONGLONG)(adapter.MaximumPhysicalPages - 1) * PAGE_SIZE;
            if (byPages < maximum) maximum = (ULONG)byPages;
        }
    }
    // Rounds down to whole sectors, so BytesPerSector must already come from ReadCapacity. A
    // maximum smaller than one sector becomes one sector.
    maximum -= maximum % disk->BytesPerSector;
    disk->MaxTransfer = maximum ? maximum : disk->BytesPerSector;
}

void MakeLinks(DiskExtension* disk, bool make) {
    std::u16string target = DeviceName(disk->DiskNumber);
    UNICODE_STRING targetName = View(target);
    // Both links point at the same DR device name. Results of creating or deleting them are not
    // checked.
    for (const std::u16string& link : {WholeDiskLink(disk->DiskNumber), PhysicalDriveLink(disk->DiskNumber)}) {
        UNICODE_STRING linkName = View(link);
        if (make) {
            IoCreateSymbolicLink(&linkName, &targetName);
        } else {
            IoDeleteSymbolicLink(&linkName);
        }
    }
}

NTSTATUS StartDisk(DiskExtension* disk) {
    // The result of the claim is ignored. A failing INQUIRY or READ CAPACITY is what stops the
    // start.
    SendSrbFunction(disk, SRB_FUNCTION_CLAIM_DEVICE);
    NTSTATUS status = Inquire(disk);
    if (NT_SUCCESS(status)) status = ReadCapacity(disk);
    if (!NT_SUCCESS(status)) return status;
    disk->Self->SectorSize = (USHORT)disk->BytesPerSector;
    LearnMaximumTransfer(disk);
    // A start after an earlier start, with no teardown between, skips the links, the shutdown
    // registration and the interface, but still re-reads the partitions.
    bool first = !disk->Started;
    if (first) {
        MakeLinks(disk, true);
        if (!(disk->Self->Flags & DO_SHUTDOWN_REGISTERED)) IoRegisterShutdownNotification(disk->Self);
    }
    disk->Started = true;
    // The interface arrives once the disk answers requests: its arrival callbacks ask it at once.
    if (first && !disk->DiskInterface.Buffer &&
        NT_SUCCESS(IoRegisterDeviceInterface(disk->Pdo, &GUID_DEVINTERFACE_DISK, nullptr, &disk->DiskInterface)))
        IoSetDeviceInterfaceState(&disk->DiskInterface, TRUE);
    // Cleared so that the next TearDown runs again.
    disk->TornDown = false;
    // LayoutLock serialises partition updates with TearDown's removal.
    KeWaitForSingleObject(&disk->LayoutLock, Executive, KernelMode, FALSE, nullptr);
    UpdatePartitions(disk); // a table that cannot be read leaves a disk without partitions
    KeReleaseMutex(&disk->LayoutLock, FALSE);
    return STATUS_SUCCESS;
}

// The disk goes away: its partition volumes first, then its names and its interface.
void TearDown(DiskExtension* disk) {
    // Surprise removal and removal both call this, so the TornDown flag makes the second call do
    // nothing.
    if (disk->TornDown) return;
    disk->TornDown = true;
    KeWaitForSingleObject(&disk->LayoutLock, Executive, KernelMode, FALSE, nullptr);
    RemovePartitions(disk);
    KeReleaseMutex(&disk->LayoutLock, FALSE);
    if (disk->DiskInterface.Buffer) {
        IoSetDeviceInterfaceState(&disk->DiskInterface, FALSE);
        RtlFreeUnicodeString(&disk->DiskInterface);
    }
    // Started is cleared here, so a later IRP_MN_START_DEVICE counts as a first start and makes
    // the links again.
    if (disk->Started) MakeLinks(disk, false);
    disk->Started = false;
}

NTSTATUS RemoveDisk(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<DiskExtension*>(device->DeviceExtension);
    TearDown(disk);
    // The gate is closed after teardown and before the request goes down and the device is
    // detached.
    CloseGateAndWait(&disk->Gate);
    NTSTATUS status = PassDown(disk->Lower, irp);
    IoDetachDevice(disk->Lower);
    {
        std::lock_guard<std::mutex> guard(Storage().Lock);
        GiveNumber(Storage().DiskNumbers, disk->DiskNumber);
    }
    // The directory pointer is read before IoDeleteDevice, which takes the extension holding it
    // away.
    PVOID directory = disk->Directory;
    IoDeleteDevice(device);
    RemoveName(directory);
    Dereference(directory);
    return status;
}

} // namespace

NTSTATUS DiskAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    ULONG number;
    {
        std::lock_guard<std::mutex> guard(Storage().Lock);
        // Takes a free disk number. Each failure path below gives it back.
        number = TakeNumber(Storage().DiskNumbers, 0);
    }
    // "\Device\Harddisk<n>" is created before the device, since the device's name lies inside it.
    PVOID directory = CreateObject(*ObDirectoryObjectType, sizeof(DirectoryBody));
    new (directory) DirectoryBody;
    NTSTATUS status = InsertNamedObject(Text("\\Device\\Harddisk%u", number), directory, true);
    PDEVICE_OBJECT fdo = nullptr;
    if (NT_SUCCESS(status)) {
        std::u16string name = DeviceName(number);
        UNICODE_STRING text = View(name);
        status = IoCreateDevice(driver, sizeof(DiskExtension), &text, FILE_DEVICE_DISK,
                                pdo->Characteristics & (FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE), FALSE, &fdo);
    }
    if (!NT_SUCCESS(status)) {
        RemoveName(directory);
        Dereference(directory);
        std::lock_guard<std::mutex> guard(Storage().Lock);
        GiveNumber(Storage().DiskNumbers, number);
        return status;
    }
    auto* disk = static_cast<DiskExtension*>(fdo->DeviceExtension);
    disk->Kind = kDiskKind;
    disk->Self = fdo;
    disk->Pdo = pdo;
    disk->DiskNumber = number;
    disk->Directory = directory;
    // 512 stands until ReadCapacity learns the real sector size at start.
    disk->BytesPerSector = 512;
    disk->Style = PARTITION_STYLE_RAW;
    InitGate(&disk->Gate);
    KeInitializeMutex(&disk->LayoutLock, 0);
    disk->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Attachment failed: the device, the directory and the number are undone in the reverse order
    // of their making.
    if (!disk->Lower) {
        IoDeleteDevice(fdo);
        RemoveName(directory);
        Dereference(directory);
        std::lock_guard<std::mutex> guard(Storage().Lock);
        GiveNumber(Storage().DiskNumbers, number);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_DIRECT_IO | (pdo->Flags & DO_POWER_PAGABLE);
    fdo->AlignmentRequirement = pdo->AlignmentRequirement;
    // Cleared last, once the extension and the attachment are complete.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DiskPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<DiskExtension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The devices below start first. The disk is queried only after they succeed, and the IRP
        // is completed here.
        NTSTATUS status = ForwardAndWait(disk->Lower, irp);
        if (NT_SUCCESS(status)) status = StartDisk(disk);
        return CompleteIrp(irp, status, 0);
    }
    // Surprise removal tears down the names and volumes but keeps the attachment and the number
    // until IRP_MN_REMOVE_DEVICE.
    case IRP_MN_SURPRISE_REMOVAL: TearDown(disk); return PassDown(disk->Lower, irp);
    case IRP_MN_REMOVE_DEVICE: return RemoveDisk(device, irp);
    default: return PassDown(disk->Lower, irp);
    }
}

} // namespace ntos::storage
