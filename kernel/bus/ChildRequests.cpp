// A child disk's open, reads and writes, flush and device controls. Every request holds the child's
// remove lock while it runs; requests that would reach the engine fail with STATUS_DELETE_PENDING once the
// child is missing.
#include "BusDebugPrint.h"
#include "ChildDisks.h"
#include "EngineCalls.h"

#include <mountdev.h>
#include <ntdddisk.h>
#include <ntddscsi.h>
#include <ntddstor.h>
#include <ntddvol.h>

namespace {

// IOCTL_VOLUME_IS_CLUSTERED's neighbour of device type 0x66, function 6, METHOD_NEITHER.
constexpr ULONG kNeitherControl = 0x0066001B;

// Length becomes the request's information only when Status succeeds; otherwise 0 is used.
struct ControlAnswer {
    NTSTATUS Status;
    ULONG Length;
};

// Buffer is the system buffer, which holds the input on arrival and the output on return. Both
// lengths come from the stack location.
struct ControlRequest {
    ChildRecord* Child;
    PUCHAR Buffer;
    ULONG OutputLength;
    ULONG InputLength;
};

// Treats the shared buffer as T. The caller's minimum-length check must already cover sizeof(T).
template <class T>
T* Out(const ControlRequest& r) {
    return reinterpret_cast<T*>(r.Buffer);
}

ControlAnswer Geometry(const ControlRequest& r) {
    RtlCopyMemory(r.Buffer, &r.Child->Geometry, sizeof(DISK_GEOMETRY));
    return {STATUS_SUCCESS, sizeof(DISK_GEOMETRY)};
}

ControlAnswer GeometryEx(const ControlRequest& r) {
    auto* g = Out<DISK_GEOMETRY_EX>(r);
    RtlCopyMemory(&g->Geometry, &r.Child->Geometry, sizeof(DISK_GEOMETRY));
    g->DiskSize.QuadPart = (LONGLONG)r.Child->DiskSize;
    // 32 bytes are the 24-byte DISK_GEOMETRY and the 8-byte size. The partition and detection
    // parts are added only when the caller's buffer reaches 56 and 112 bytes.
    ULONG length = 32;
    if (r.OutputLength >= 56) {
        auto* partition = DiskGeometryGetPartition(g);
        partition->SizeOfPartitionInfo = sizeof(DISK_PARTITION_INFO);
        partition->PartitionStyle = PARTITION_STYLE_MBR;
        length = 56;
    }
    if (r.OutputLength >= 112) {
        // The detection info sits in Data right after the partition info.
        auto* detection = reinterpret_cast<PDISK_DETECTION_INFO>(g->Data + sizeof(DISK_PARTITION_INFO));
        detection->SizeOfDetectionInfo = sizeof(DISK_DETECTION_INFO);
        detection->DetectionType = DetectExInt13;
        detection->ExInt13.ExCylinders = (ULONG)r.Child->Geometry.Cylinders;
        detection->ExInt13.ExHeads = 1;
        detection->ExInt13.ExSectorsPerTrack = r.Child->Geometry.SectorsPerTrack;
        // For example, a 1 MiB disk with 512-byte sectors reports 2048 sectors.
        detection->ExInt13.ExSectorsPerDrive = r.Child->DiskSize / r.Child->SectorSize;
        detection->ExInt13.ExSectorSize = r.Child->SectorSize;
        length = 112;
    }
    return {STATUS_SUCCESS, length};
}

ControlAnswer PartitionInfo(const ControlRequest& r) {
    // Only the length is set. All other fields stay zero from the clearing in AnswerControl.
    Out<PARTITION_INFORMATION>(r)->PartitionLength.QuadPart = (LONGLONG)r.Child->DiskSize;
    return {STATUS_SUCCESS, sizeof(PARTITION_INFORMATION)};
}

ControlAnswer PartitionInfoEx(const ControlRequest& r) {
    auto* p = Out<PARTITION_INFORMATION_EX>(r);
    p->PartitionStyle = PARTITION_STYLE_MBR;
    p->PartitionLength.QuadPart = (LONGLONG)r.Child->DiskSize;
    return {STATUS_SUCCESS, sizeof(PARTITION_INFORMATION_EX)};
}

ControlAnswer LengthInfo(const ControlRequest& r) {
    Out<GET_LENGTH_INFORMATION>(r)->Length.QuadPart = (LONGLONG)r.Child->DiskSize;
    return {STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION)};
}

ControlAnswer ScsiAddress(const ControlRequest& r) {
    auto* a = Out<SCSI_ADDRESS>(r);
    a->Length = sizeof(SCSI_ADDRESS);
    // Only the low byte of the child number fits; for example, 0x101 gives LUN 1.
    a->Lun = (UCHAR)r.Child->ChildNumber;
    return {STATUS_SUCCESS, sizeof(SCSI_ADDRESS)};
}

BOOLEAN IsRemovable(const ChildRecord* Child) { return (Child->DiskFlags & DISKBUS_DISK_REMOVABLE) != 0; }

ControlAnswer HotplugInfo(const ControlRequest& r) {
    auto* h = Out<STORAGE_HOTPLUG_INFO>(r);
    h->Size = sizeof(STORAGE_HOTPLUG_INFO);
    h->MediaRemovable = IsRemovable(r.Child);
    h->MediaHotplug = h->DeviceHotplug = h->WriteCacheEnableOverride = 1;
    return {STATUS_SUCCESS, sizeof(STORAGE_HOTPLUG_INFO)};
}

ControlAnswer DeviceNumber(const ControlRequest& r) {
    // Until the disk number is marked known, the request fails, with no output.
    if (!ChildHasFlags(r.Child, CHILD_NUMBER_KNOWN)) return {STATUS_INVALID_DEVICE_STATE, 0};
    auto* n = Out<STORAGE_DEVICE_NUMBER>(r);
    n->DeviceType = r.Child->Device->DeviceType;
    n->DeviceNumber = r.Child->DiskNumber;
    n->PartitionNumber = 0;
    return {STATUS_SUCCESS, sizeof(STORAGE_DEVICE_NUMBER)};
}

// Property descriptors: each fills the zeroed buffer, Version and Size already written.
struct PropertyEntry {
    // Size is the descriptor length. It is also written as the header's Version and is the least
    // output length for a full answer.
    STORAGE_PROPERTY_ID Id;
    ULONG Size;
    VOID (*Fill)(const ControlRequest& r);
};

// Capture-free lambdas convert to the Fill function pointer.
const PropertyEntry kProperties[] = {
    {StorageDeviceProperty, 40,
     [](const ControlRequest& r) {
         auto* d = Out<STORAGE_DEVICE_DESCRIPTOR>(r);
         d->RemovableMedia = IsRemovable(r.Child);
         d->CommandQueueing = 1;
         d->BusType = BusTypeUnknown;
     }},
    {StorageAdapterProperty, 32,
     [](const ControlRequest& r) {
         auto* a = Out<STORAGE_ADAPTER_DESCRIPTOR>(r);
         a->MaximumTransferLength = r.Child->MaxTransferLength;
         a->MaximumPhysicalPages = r.Child->MaximumPhysicalPages;
         a->AlignmentMask = 1;
         a->AdapterUsesPio = a->AdapterScansDown = a->CommandQueueing = a->AcceleratedTransfer = 1;
         a->BusType = BusTypeUnknown;
         a->BusMajorVersion = 1;
     }},
    {StorageAccessAlignmentProperty, 28,
     [](const ControlRequest& r) {
         auto* a = Out<STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR>(r);
         a->BytesPerCacheLine = a->BytesPerLogicalSector = a->BytesPerPhysicalSector = r.Child->SectorSize;
     }},
    {StorageDeviceSeekPenaltyProperty, 12, [](const ControlRequest&) {}},
    {StorageDeviceLBProvisioningProperty, 40, [](const ControlRequest&) {}},
    {StorageDeviceAttributesProperty, 16,
     [](const ControlRequest& r) {
         Out<STORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR>(r)->Attributes = STORAGE_ATTRIBUTE_BLOCK_IO;
     }},
};

// A linear search by property ID. An ID not in the table is refused as an invalid device request.
ControlAnswer QueryProperty(const ControlRequest& r, STORAGE_PROPERTY_ID Id) {
    for (const PropertyEntry& e : kProperties) {
        if (e.Id != Id) continue;
        auto* header = Out<STORAGE_DESCRIPTOR_HEADER>(r);
        header->Version = header->Size = e.Size;
        // When the buffer is too small, only the header is returned, with Size giving the length
        // needed. This is still a success, with 8 bytes of information.
        if (r.OutputLength < e.Size) return {STATUS_SUCCESS, sizeof(STORAGE_DESCRIPTOR_HEADER)};
        e.Fill(r);
        // Written again after Fill, so the header holds the table's values whatever Fill wrote.
        header->Version = header->Size = e.Size;
        return {STATUS_SUCCESS, e.Size};
    }
    DiskBusDebugPrint("DISK", "NOT HANDLED: STATUS_INVALID_DEVICE_REQUEST");
    return {STATUS_INVALID_DEVICE_REQUEST, 0};
}

ControlAnswer MountLinkChanged(const ControlRequest& r) {
    ChildRecord* child = r.Child;
    // A missing child answers success without asking the engine.
    if (ChildHasFlags(child, CHILD_MISSING)) return {STATUS_SUCCESS, 0};
    DISKBUS_MOUNT_INFO info{};
    // Missing is checked again after the engine query, since it may have been set in the meantime.
    // Only a removable disk whose link is set and has a drive letter is reported to the engine.
    if (NT_SUCCESS(QueryEngine(child, DISKBUS_QUERY_MOUNT_INFO, &info)) && info.Linked && info.DriveLetter &&
        IsRemovable(child) && !ChildHasFlags(child, CHILD_MISSING))
        NotifyEngine(child, DISKBUS_NOTIFY_MOUNT_LINK, 0);
    // The answer is success whether or not the engine was told.
    return {STATUS_SUCCESS, 0};
}

struct ControlEntry {
    ULONG Code;
    ULONG Minimum; // output bytes
    ControlAnswer (*Answer)(const ControlRequest& r);
};

// The first entry with a matching code answers. Entries with a zero minimum may receive a null
// buffer, and their handlers do not touch it.
const ControlEntry kControls[] = {
    {IOCTL_DISK_GET_DRIVE_GEOMETRY, 24, Geometry},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, 32, GeometryEx},
    {IOCTL_DISK_GET_PARTITION_INFO, 32, PartitionInfo},
    {IOCTL_DISK_GET_PARTITION_INFO_EX, 144, PartitionInfoEx},
    {IOCTL_DISK_GET_LENGTH_INFO, 8, LengthInfo},
    {IOCTL_SCSI_GET_ADDRESS, 8, ScsiAddress},
    {IOCTL_STORAGE_GET_HOTPLUG_INFO, 8, HotplugInfo},
    {IOCTL_STORAGE_GET_DEVICE_NUMBER, 12, DeviceNumber},
    {IOCTL_MOUNTDEV_LINK_CREATED, 0, MountLinkChanged},
    {IOCTL_MOUNTDEV_LINK_DELETED, 0, MountLinkChanged},
    {IOCTL_VOLUME_SUPPORTS_ONLINE_OFFLINE, 0,
     [](const ControlRequest&) {
         return ControlAnswer{STATUS_SUCCESS, 0};
     }},
    {IOCTL_VOLUME_IS_OFFLINE, 0,
     [](const ControlRequest& r) {
         // Success means offline, so an online child answers STATUS_UNSUCCESSFUL.
         return ControlAnswer{ChildHasFlags(r.Child, CHILD_ONLINE) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, 0};
     }},
    {IOCTL_VOLUME_IS_IO_CAPABLE, 0,
     [](const ControlRequest& r) {
         // Only removable disks answer this request. Others are refused as invalid requests.
         if (!IsRemovable(r.Child)) return ControlAnswer{STATUS_INVALID_DEVICE_REQUEST, 0};
         // A removable disk counts as I/O-capable only in the STARTED state.
         return ControlAnswer{r.Child->Head.State == CHILD_STARTED ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE, 0};
     }},
    {IOCTL_VOLUME_IS_CLUSTERED, 0,
     [](const ControlRequest&) {
         return ControlAnswer{STATUS_UNSUCCESSFUL, 0};
     }},
    {IOCTL_VOLUME_GET_GPT_ATTRIBUTES, 8,
     [](const ControlRequest&) {
         // Returns the 8 zeroed bytes, meaning no attributes are set.
         return ControlAnswer{STATUS_SUCCESS, 8};
     }},
    {IOCTL_VOLUME_ONLINE, 0,
     [](const ControlRequest& r) {
         // The online flag set here and cleared below is what IOCTL_VOLUME_IS_OFFLINE reads.
         SetChildFlags(r.Child, CHILD_ONLINE);
         return ControlAnswer{STATUS_SUCCESS, 0};
     }},
    {IOCTL_VOLUME_OFFLINE, 0,
     [](const ControlRequest& r) {
         ClearChildFlags(r.Child, CHILD_ONLINE);
         return ControlAnswer{STATUS_SUCCESS, 0};
     }},
};

ControlAnswer AnswerControl(ChildRecord* Child, PIRP Irp, PIO_STACK_LOCATION Stack) {
    ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
    ControlRequest r{Child, static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer),
                     Stack->Parameters.DeviceIoControl.OutputBufferLength,
                     Stack->Parameters.DeviceIoControl.InputBufferLength};
    // This code is answered before the system buffer is read, with no output.
    if (code == kNeitherControl) return {STATUS_SUCCESS, 0}; // no system buffer to touch
    if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
        if (r.OutputLength < sizeof(STORAGE_DESCRIPTOR_HEADER) || !r.Buffer) return {STATUS_BUFFER_TOO_SMALL, 0};
        // The input must reach at least past PropertyId. QueryType itself is never read.
        if (r.InputLength < FIELD_OFFSET(STORAGE_PROPERTY_QUERY, QueryType)) return {STATUS_INVALID_PARAMETER, 0};
        // The query shares the buffer with the answer: read it before the answer is cleared.
        STORAGE_PROPERTY_ID id = reinterpret_cast<PSTORAGE_PROPERTY_QUERY>(r.Buffer)->PropertyId;
        // Clears the whole output, so each Fill writes only its non-zero fields.
        RtlZeroMemory(r.Buffer, r.OutputLength);
        return QueryProperty(r, id);
    }
    for (const ControlEntry& e : kControls) {
        if (e.Code != code) continue;
        // For example, IOCTL_DISK_GET_LENGTH_INFO needs 8 output bytes. With a 4-byte buffer it
        // fails as too small before anything is written.
        if (r.OutputLength < e.Minimum || (e.Minimum && !r.Buffer)) return {STATUS_BUFFER_TOO_SMALL, 0};
        // The output is cleared before the answer, so fields a handler leaves alone go back as
        // zero.
        if (r.Buffer && r.OutputLength) RtlZeroMemory(r.Buffer, r.OutputLength);
        return e.Answer(r);
    }
    DiskBusDebugPrint("DISK", "NOT HANDLED: STATUS_INVALID_DEVICE_REQUEST");
    return {STATUS_INVALID_DEVICE_REQUEST, 0};
}

} // namespace

PVOID MappedMdlAddress(PMDL Mdl) {
    // A buffer from nonpaged pool or one already mapped already has a system address, which is
    // returned as is.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    // With FALSE, a failed mapping returns null instead of stopping the system, and callers turn
    // null into insufficient resources.
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE,
                                        NormalPagePriority | MdlMappingNoExecute);
}

NTSTATUS ChildCreate(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    // The lock is taken only to refuse opens once removal has started. A successful open reports
    // FILE_OPENED.
    NTSTATUS status = IoAcquireRemoveLock(&child->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteBusRequest(Irp, status, 0);
    IoReleaseRemoveLock(&child->RemoveLock, Irp);
    return CompleteBusRequest(Irp, STATUS_SUCCESS, FILE_OPENED);
}

namespace {

// Reads and writes share one path; the stack location's major function tells them apart.
NTSTATUS ChildReadWrite(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    NTSTATUS status = IoAcquireRemoveLock(&child->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteBusRequest(Irp, status, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN write = stack->MajorFunction == IRP_MJ_WRITE;
    PVOID buffer = nullptr;
    // Direct I/O needs an MDL mapped to a system address. Buffered I/O uses the system buffer.
    // With neither flag, the buffer stays null.
    if (Device->Flags & DO_DIRECT_IO) {
        if (!Irp->MdlAddress) status = STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status)) {
            buffer = MappedMdlAddress(Irp->MdlAddress);
            if (!buffer) status = STATUS_INSUFFICIENT_RESOURCES;
        }
    } else if (Device->Flags & DO_BUFFERED_IO) {
        buffer = Irp->AssociatedIrp.SystemBuffer;
    }
    // The missing and read-only tests run after mapping, so a failed mapping reports its own
    // status.
    if (NT_SUCCESS(status) && ChildHasFlags(child, CHILD_MISSING)) status = STATUS_DELETE_PENDING;
    if (NT_SUCCESS(status) && write && (child->DiskFlags & DISKBUS_DISK_READ_ONLY))
        status = STATUS_MEDIA_WRITE_PROTECTED;
    if (NT_SUCCESS(status)) {
        ULONGLONG offset = (ULONGLONG)(write ? stack->Parameters.Write.ByteOffset.QuadPart
                                             : stack->Parameters.Read.ByteOffset.QuadPart);
        ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
        // TransferWithEngine fills the request's IoStatus, which becomes the result on success.
        status = TransferWithEngine(child, write, offset, length, buffer, &Irp->IoStatus);
    }
    if (NT_SUCCESS(status)) {
        // On success, the status and information set by the transfer stay in place, so the request
        // is completed without CompleteBusRequest.
        status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        CompleteBusRequest(Irp, status, 0);
    }
    // Released only after completion, on every path that got the lock.
    IoReleaseRemoveLock(&child->RemoveLock, Irp);
    return status;
}

} // namespace

NTSTATUS ChildRead(PDEVICE_OBJECT Device, PIRP Irp) { return ChildReadWrite(Device, Irp); }

NTSTATUS ChildWrite(PDEVICE_OBJECT Device, PIRP Irp) { return ChildReadWrite(Device, Irp); }

NTSTATUS ChildFlush(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    NTSTATUS status = IoAcquireRemoveLock(&child->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteBusRequest(Irp, status, 0);
    // A present child forwards the flush to the engine, and its status becomes the request's
    // status.
    status = ChildHasFlags(child, CHILD_MISSING) ? STATUS_DELETE_PENDING : NotifyEngine(child, DISKBUS_NOTIFY_FLUSH, 0);
    CompleteBusRequest(Irp, status, 0);
    IoReleaseRemoveLock(&child->RemoveLock, Irp);
    return status;
}

NTSTATUS ChildDeviceControl(PDEVICE_OBJECT Device, PIRP Irp) {
    ChildRecord* child = ChildOf(Device);
    NTSTATUS status = IoAcquireRemoveLock(&child->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteBusRequest(Irp, status, 0);
    ControlAnswer answer = AnswerControl(child, Irp, IoGetCurrentIrpStackLocation(Irp));
    // Failed answers report no information, whatever length a handler returned.
    CompleteBusRequest(Irp, answer.Status, NT_SUCCESS(answer.Status) ? answer.Length : 0);
    IoReleaseRemoveLock(&child->RemoveLock, Irp);
    return answer.Status;
}
