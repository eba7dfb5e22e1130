// Partition volumes "\Device\HarddiskVolume<n>" of "\Driver\volmgr": a disk device (with a VPB, so file
// systems mount on it) whose reads and writes go to the disk's FDO at the partition's offset, that answers
// the volume, partition and mount-device queries itself, and registers GUID_DEVINTERFACE_VOLUME.
#include "StorageStack.h"

#include "Io.h"

#include <mountdev.h>
#include <ntddvol.h>

#include <cstdio>
#include <cstring>

namespace ntos::storage {
namespace {

// The basic volumes' manager, as IOCTL_VOLUME_QUERY_VOLUME_NUMBER names it.
const char16_t kVolumeManagerName[8] = {u'V', u'O', u'L', u'M', u'G', u'R', u' ', u' '};
// The unique id of a GPT partition's volume: this prefix, then the partition's GUID.
const char kGptIdPrefix[] = "DMIO:ID:";

// Formats up to two unsigned numbers into a 96-byte buffer. Each char is widened to one char16_t,
// so only ASCII output comes through as intended.
std::u16string Text(const char* format, ULONG a, ULONG b = 0) {
    char text[96];
    std::snprintf(text, sizeof(text), format, (unsigned)a, (unsigned)b);
    return std::u16string(text, text + std::strlen(text));
}

// The view points into the string without copying it, so it is valid only while the string lives.
// Lengths are in bytes without a terminator; for example, \Device\HarddiskVolume3 has 23 units,
// giving 46 bytes.
UNICODE_STRING View(const std::u16string& text) {
    return {(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<PWSTR>(text.data())};
}

// For example, disk 0 and partition 2 give \Device\Harddisk0\Partition2.
std::u16string PartitionLink(ULONG disk, ULONG partition) {
    return Text("\\Device\\Harddisk%u\\Partition%u", disk, partition);
}

VolumeExtension* Volume(PDEVICE_OBJECT device) { return static_cast<VolumeExtension*>(device->DeviceExtension); }

// Propagates the pending state and leaves the gate the forwarding took. This is what
// CloseGateAndWait waits on. Returning STATUS_SUCCESS lets completion carry on upward.
NTSTATUS LeaveVolumeGateOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    LeaveGate(&static_cast<VolumeExtension*>(context)->Gate);
    return STATUS_SUCCESS;
}

// Sends the request on to the disk, the gate held until it completes; a read or write moved to the
// partition's place on the disk.
NTSTATUS Forward(VolumeExtension* v, PIRP irp) {
    // The offset is moved in the next stack location only, so the current one stays relative to
    // the partition. For example, a read at 4096 on a partition starting at 1048576 goes to disk
    // offset 1052672.
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->MajorFunction == IRP_MJ_READ || next->MajorFunction == IRP_MJ_WRITE)
        next->Parameters.Read.ByteOffset.QuadPart += v->Partition.StartingOffset.QuadPart;
    // The routine runs on success, error and cancel, so the gate is always left once the disk
    // completes the request.
    IoSetCompletionRoutine(irp, LeaveVolumeGateOnCompletion, v, TRUE, TRUE, TRUE);
    return IoCallDriver(v->Disk, irp);
}

// The request must lie wholly inside the partition. For example, with a 1 MiB partition, offset
// 1048064 and length 1024 is rejected because only 512 bytes remain. A rejected request leaves the
// gate here, since Forward is not called.
NTSTATUS ReadWrite(VolumeExtension* v, PIRP irp, PIO_STACK_LOCATION stack) {
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG size = v->Partition.PartitionLength.QuadPart;
    if (offset < 0 || offset > size || (LONGLONG)length > size - offset) {
        LeaveGate(&v->Gate);
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    return Forward(v, irp);
}

// A synchronous answer: its status and the number of output bytes. The default is success with no
// data.
struct Answer {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// Copies a fixed record into the output, or STATUS_BUFFER_TOO_SMALL.
template <class T>
Answer Fixed(PIRP irp, ULONG outputLength, const T& value) {
    // The output goes into the system buffer, as with buffered control requests.
    if (outputLength < sizeof(T)) return {STATUS_BUFFER_TOO_SMALL, 0};
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &value, sizeof(T));
    return {STATUS_SUCCESS, sizeof(T)};
}

// The name or id answers of the mount-device requests: a USHORT length at lengthOffset, the bytes at
// dataOffset; STATUS_BUFFER_OVERFLOW with the header alone when the output has no room for them.
Answer Variable(PIRP irp, ULONG outputLength, ULONG header, ULONG lengthOffset, ULONG dataOffset, const void* data,
                USHORT length) {
    // An output smaller than the header is an invalid parameter. Otherwise the header is zeroed
    // and the length written even when the data doesn't fit, so the caller learns the size needed.
    // For a 46-byte name with MOUNTDEV_NAME (4-byte header, name at 2), 4 bytes give overflow with
    // 4, and 48 give success with 48.
    if (outputLength < header) return {STATUS_INVALID_PARAMETER, 0};
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    std::memset(out, 0, header);
    std::memcpy(out + lengthOffset, &length, sizeof(length));
    if (outputLength < dataOffset + length) return {STATUS_BUFFER_OVERFLOW, header};
    std::memcpy(out + dataOffset, data, length);
    return {STATUS_SUCCESS, dataOffset + (ULONG_PTR)length};
}

// For GPT, the 8 prefix bytes without terminator plus the 16-byte partition GUID make 24 bytes.
// For MBR, the 4-byte disk signature plus the 8-byte start offset make 12.
Answer UniqueId(VolumeExtension* v, PIRP irp, ULONG outputLength) {
    UCHAR id[24];
    USHORT length;
    if (v->Partition.PartitionStyle == PARTITION_STYLE_GPT) {
        std::memcpy(id, kGptIdPrefix, 8);
        std::memcpy(id + 8, &v->Partition.Gpt.PartitionId, sizeof(GUID));
        length = 24;
    } else {
        std::memcpy(id, &v->Signature, 4);
        std::memcpy(id + 4, &v->Partition.StartingOffset.QuadPart, 8);
        length = 12;
    }
    return Variable(irp, outputLength, sizeof(MOUNTDEV_UNIQUE_ID), FIELD_OFFSET(MOUNTDEV_UNIQUE_ID, UniqueIdLength),
                    FIELD_OFFSET(MOUNTDEV_UNIQUE_ID, UniqueId), id, length);
}

// Requests the disk answers for the volume as for itself.
bool AnsweredByDisk(ULONG code) {
    // These requests are forwarded unchanged, and the gate is left at their completion.
    static const ULONG kCodes[] = {
        IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, IOCTL_DISK_IS_WRITABLE,
        IOCTL_DISK_CHECK_VERIFY,       IOCTL_STORAGE_CHECK_VERIFY,       IOCTL_STORAGE_CHECK_VERIFY2,
        IOCTL_STORAGE_QUERY_PROPERTY,  IOCTL_STORAGE_GET_HOTPLUG_INFO,   IOCTL_DISK_GET_MEDIA_TYPES,
        IOCTL_STORAGE_GET_MEDIA_TYPES, IOCTL_DISK_GET_CACHE_INFORMATION,
    };
    for (ULONG c : kCodes) {
        if (c == code) return true;
    }
    return false;
}

// Answers synchronously. The caller leaves the gate and completes the request with the Answer.
Answer Control(VolumeExtension* v, PIRP irp, ULONG code, ULONG inputLength, ULONG outputLength) {
    const PARTITION_INFORMATION_EX& p = v->Partition;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (code) {
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        // The partition number is the record's, which is kept across layout changes.
        return Fixed(irp, outputLength, STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, v->DiskNumber, p.PartitionNumber});
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        VOLUME_DISK_EXTENTS extents{};
        extents.NumberOfDiskExtents = 1;
        extents.Extents[0] = {v->DiskNumber, p.StartingOffset, p.PartitionLength};
        return Fixed(irp, outputLength, extents);
    }
    case IOCTL_VOLUME_IS_IO_CAPABLE:
    case IOCTL_VOLUME_IS_PARTITION:
    case IOCTL_VOLUME_SUPPORTS_ONLINE_OFFLINE:
    case IOCTL_MOUNTDEV_LINK_CREATED:
    // These requests succeed with no data.
    case IOCTL_MOUNTDEV_LINK_DELETED: return {};
    // STATUS_SUCCESS means the volume is offline.
    case IOCTL_VOLUME_IS_OFFLINE: return {v->Online ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS, 0};
    case IOCTL_VOLUME_ONLINE:
    // Only the Online flag changes. Within this file, IOCTL_VOLUME_IS_OFFLINE is the only thing
    // that reads it.
    case IOCTL_VOLUME_OFFLINE: v->Online = code == IOCTL_VOLUME_ONLINE; return {};
    case IOCTL_VOLUME_IS_DYNAMIC: return Fixed(irp, outputLength, (BOOLEAN)FALSE);
    case IOCTL_VOLUME_QUERY_VOLUME_NUMBER: {
        VOLUME_NUMBER number{v->VolumeNumber, {}};
        std::memcpy(number.VolumeManagerName, kVolumeManagerName, sizeof(kVolumeManagerName));
        return Fixed(irp, outputLength, number);
    }
    case IOCTL_VOLUME_GET_GPT_ATTRIBUTES:
        return Fixed(
            irp, outputLength,
            VOLUME_GET_GPT_ATTRIBUTES_INFORMATION{p.PartitionStyle == PARTITION_STYLE_GPT ? p.Gpt.Attributes : 0});
    case IOCTL_DISK_GET_PARTITION_INFO_EX: return Fixed(irp, outputLength, p);
    case IOCTL_DISK_GET_PARTITION_INFO: {
        // The old-style record exists only for MBR partitions.
        if (p.PartitionStyle != PARTITION_STYLE_MBR) return {STATUS_INVALID_DEVICE_REQUEST, 0};
        PARTITION_INFORMATION info{
            p.StartingOffset,    p.PartitionLength,   p.Mbr.HiddenSectors,       p.PartitionNumber,
            p.Mbr.PartitionType, p.Mbr.BootIndicator, p.Mbr.RecognizedPartition, FALSE};
        return Fixed(irp, outputLength, info);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: return Fixed(irp, outputLength, GET_LENGTH_INFORMATION{p.PartitionLength});
    case IOCTL_DISK_SET_PARTITION_INFO:
    case IOCTL_DISK_SET_PARTITION_INFO_EX: {
        SET_PARTITION_INFORMATION_EX info{};
        if (code == IOCTL_DISK_SET_PARTITION_INFO) {
            if (inputLength < sizeof(SET_PARTITION_INFORMATION)) return {STATUS_INVALID_PARAMETER, 0};
            info.PartitionStyle = PARTITION_STYLE_MBR;
            info.Mbr = *static_cast<PSET_PARTITION_INFORMATION>(buffer);
        } else {
            if (inputLength < sizeof(SET_PARTITION_INFORMATION_EX)) return {STATUS_INVALID_PARAMETER, 0};
            info = *static_cast<PSET_PARTITION_INFORMATION_EX>(buffer);
        }
        auto* disk = static_cast<DiskExtension*>(v->Disk->DeviceExtension);
        // The disk's LayoutLock is held across the read, change, write and refresh, so other
        // holders of the lock cannot interleave. A GPT request gets STATUS_NOT_SUPPORTED from
        // SetPartitionType.
        KeWaitForSingleObject(&disk->LayoutLock, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = SetPartitionType(disk, p.StartingOffset.QuadPart, info);
        KeReleaseMutex(&disk->LayoutLock, FALSE);
        return {status, 0};
    }
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME: {
        std::u16string name(v->Name);
        return Variable(irp, outputLength, sizeof(MOUNTDEV_NAME), FIELD_OFFSET(MOUNTDEV_NAME, NameLength),
                        FIELD_OFFSET(MOUNTDEV_NAME, Name), name.data(), (USHORT)(name.size() * 2));
    }
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: return UniqueId(v, irp, outputLength);
    // Partition volumes suggest no link name.
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: return {STATUS_NOT_FOUND, 0};
    default: return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
}

// Disk-answered requests are forwarded, a verify is checked and moved, and everything else is
// answered here.
NTSTATUS DeviceControl(VolumeExtension* v, PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (AnsweredByDisk(code)) return Forward(v, irp);
    if (code == IOCTL_DISK_VERIFY) {
        // The range is the partition's: checked, then moved to the disk's.
        auto* verify = static_cast<PVERIFY_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
        LONGLONG size = v->Partition.PartitionLength.QuadPart;
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(VERIFY_INFORMATION) ||
            verify->StartingOffset.QuadPart < 0 || verify->StartingOffset.QuadPart > size ||
            (LONGLONG)verify->Length > size - verify->StartingOffset.QuadPart) {
            LeaveGate(&v->Gate);
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        }
        // The range is changed in place in the system buffer, so the disk sees disk offsets.
        verify->StartingOffset.QuadPart += v->Partition.StartingOffset.QuadPart;
        return Forward(v, irp);
    }
    Answer a = Control(v, irp, code, stack->Parameters.DeviceIoControl.InputBufferLength,
                       stack->Parameters.DeviceIoControl.OutputBufferLength);
    LeaveGate(&v->Gate);
    return CompleteIrp(irp, a.Status, a.Information);
}

} // namespace

// Cleanup and close succeed without the gate. PnP and power are completed with the status already
// in the request. Everything else must enter the gate, and a closed gate gives
// STATUS_NO_SUCH_DEVICE. Each path then either leaves the gate itself or hands it to Forward,
// whose completion leaves it.
NTSTATUS VolumeDispatch(PDEVICE_OBJECT device, PIRP irp) {
    VolumeExtension* v = Volume(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) return CompleteIrp(irp, STATUS_SUCCESS, 0);
    if (major == IRP_MJ_PNP || major == IRP_MJ_POWER) return CompleteIrp(irp, irp->IoStatus.Status, 0);
    if (!EnterGate(&v->Gate)) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    switch (major) {
    case IRP_MJ_CREATE: LeaveGate(&v->Gate); return CompleteIrp(irp, STATUS_SUCCESS, FILE_OPENED);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: return ReadWrite(v, irp, stack);
    // A flush has no offset, so it is forwarded as it is.
    case IRP_MJ_FLUSH_BUFFERS: return Forward(v, irp);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(v, irp, stack);
    default: LeaveGate(&v->Gate); return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Creates a named disk device for the partition, fills its extension, links
// \Device\Harddisk<d>\Partition<n> to it and enables its volume interface. The device is marked
// removable only when the disk is.
NTSTATUS CreatePartitionVolume(DiskExtension* disk, const PARTITION_INFORMATION_EX& partition, PDEVICE_OBJECT* volume) {
    *volume = nullptr;
    StorageState& s = Storage();
    ULONG number;
    std::u16string name;
    UNICODE_STRING text;
    PDEVICE_OBJECT device;
    NTSTATUS status;
    // Volume numbers are not used again in a boot, so a name never leads to another volume than the one it
    // was given to; numbers whose name another volume has (the host drives') are passed over.
    do {
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            // The counter is raised even when creation fails or collides, so a number is taken
            // once per boot.
            number = s.NextVolumeNumber++;
        }
        name = Text("\\Device\\HarddiskVolume%u", number);
        text = View(name);
        status = IoCreateDevice(s.VolumeDriver, sizeof(VolumeExtension), &text, FILE_DEVICE_DISK,
                                disk->Self->Characteristics & FILE_REMOVABLE_MEDIA, FALSE, &device);
    } while (status == STATUS_OBJECT_NAME_COLLISION);
    if (!NT_SUCCESS(status)) return status;
    VolumeExtension* v = Volume(device);
    v->Kind = kVolumeKind;
    v->Self = device;
    v->Disk = disk->Self;
    v->DiskNumber = disk->DiskNumber;
    v->VolumeNumber = number;
    v->Online = true;
    v->Partition = partition;
    v->Signature = disk->Signature;
    std::memcpy(v->Name, name.data(), name.size() * 2);
    InitGate(&v->Gate);
    device->Flags |= DO_DIRECT_IO;
    // The stack size is one location more than the topmost device attached to the disk uses.
    device->StackSize = (CHAR)(IoGetAttachedDevice(disk->Self)->StackSize + 1);
    device->SectorSize = (USHORT)disk->BytesPerSector;
    device->AlignmentRequirement = disk->Self->AlignmentRequirement;
    // The initializing flag is cleared only after the extension is filled, and before the link and
    // interface make the volume visible.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    std::u16string link = PartitionLink(disk->DiskNumber, partition.PartitionNumber);
    UNICODE_STRING linkName = View(link);
    IoCreateSymbolicLink(&linkName, &text);
    // If registration fails, VolumeInterface stays empty, and DeletePartitionVolume checks its
    // Buffer before turning the interface off.
    if (NT_SUCCESS(IoRegisterDeviceInterface(device, &GUID_DEVINTERFACE_VOLUME, nullptr, &v->VolumeInterface)))
        IoSetDeviceInterfaceState(&v->VolumeInterface, TRUE);
    *volume = device;
    return STATUS_SUCCESS;
}

// The partition number is unchanged here, because UpdatePartitions passes the record's number. The
// signature is read from the disk after UpdatePartitions has refreshed it.
void UpdatePartitionVolume(PDEVICE_OBJECT volume, const PARTITION_INFORMATION_EX& partition) {
    VolumeExtension* v = Volume(volume);
    v->Partition = partition;
    v->Signature = static_cast<DiskExtension*>(v->Disk->DeviceExtension)->Signature;
}

// The interface is turned off and the link removed using the stored number, which matches the one
// used at creation. The gate is closed and drained of forwarded requests before the device and its
// extension are deleted.
void DeletePartitionVolume(PDEVICE_OBJECT volume) {
    VolumeExtension* v = Volume(volume);
    if (v->VolumeInterface.Buffer) {
        IoSetDeviceInterfaceState(&v->VolumeInterface, FALSE);
        RtlFreeUnicodeString(&v->VolumeInterface);
    }
    std::u16string link = PartitionLink(v->DiskNumber, v->Partition.PartitionNumber);
    UNICODE_STRING linkName = View(link);
    IoDeleteSymbolicLink(&linkName);
    CloseGateAndWait(&v->Gate);
    IoDeleteDevice(volume);
}

} // namespace ntos::storage
