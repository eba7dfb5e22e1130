// The disk FDO's device controls: geometry, length and whole-disk partition answers from what INQUIRY and
// READ CAPACITY said; layouts through the partition table routines and the partition manager; verify,
// media and cache requests as SCSI commands; SCSI pass-through as the caller's own SRBs; everything else
// passed down to the PDO.
#include "StorageStack.h"

#include <ntddscsi.h>
#include <ntddstor.h>

#include <cstring>
#include <vector>

namespace ntos::storage {
namespace {

// One device control as the handlers see it; Buffer is the system buffer, holding the input on
// entry and overwritten with the output.
struct Request {
    DiskExtension* Disk;
    PIRP Irp;
    PVOID Buffer;
    ULONG InputLength;
    ULONG OutputLength;
};

// DiskDeviceControl completes the IRP with Information only when Status is not an error, so an
// error never returns bytes.
struct Answer {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// A shorter output gets STATUS_BUFFER_TOO_SMALL and nothing is written, never part of the
// structure.
template <class T>
Answer Fixed(const Request& r, const T& value) {
    if (r.OutputLength < sizeof(T)) return {STATUS_BUFFER_TOO_SMALL, 0};
    std::memcpy(r.Buffer, &value, sizeof(T));
    return {STATUS_SUCCESS, sizeof(T)};
}

// The geometry is always 255 heads and 63 sectors per track, so cylinders are the sector count
// divided by 16065, truncated. For example, 1 GiB of 512-byte sectors is 2097152 sectors, which
// gives 130 cylinders.
DISK_GEOMETRY Geometry(const DiskExtension* d) {
    DISK_GEOMETRY g{};
    g.Cylinders.QuadPart = (LONGLONG)(d->DiskLength / d->BytesPerSector / (255 * 63));
    g.MediaType = d->Removable ? RemovableMedia : FixedMedia;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = d->BytesPerSector;
    return g;
}

// The whole disk as a partition (number 0).
PARTITION_INFORMATION_EX WholeDisk(const DiskExtension* d) {
    PARTITION_INFORMATION_EX p{};
    p.PartitionStyle = d->Style == PARTITION_STYLE_GPT ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
    p.PartitionLength.QuadPart = (LONGLONG)d->DiskLength;
    return p;
}

// The geometry and size are always written. The partition info, and after it the detection info,
// are written only when each fits whole, and Information counts just the parts written. The output
// is zeroed first, so unwritten bytes read as zero.
Answer GeometryEx(const Request& r) {
    const ULONG base = FIELD_OFFSET(DISK_GEOMETRY_EX, Data);
    if (r.OutputLength < base) return {STATUS_BUFFER_TOO_SMALL, 0};
    auto* out = static_cast<PDISK_GEOMETRY_EX>(r.Buffer);
    std::memset(out, 0, r.OutputLength);
    out->Geometry = Geometry(r.Disk);
    out->DiskSize.QuadPart = (LONGLONG)r.Disk->DiskLength;
    ULONG written = base;
    if (r.OutputLength >= base + sizeof(DISK_PARTITION_INFO)) {
        PDISK_PARTITION_INFO partition = DiskGeometryGetPartition(out);
        partition->SizeOfPartitionInfo = sizeof(DISK_PARTITION_INFO);
        partition->PartitionStyle = r.Disk->Style;
        // Any style other than GPT gets the MBR signature.
        if (r.Disk->Style == PARTITION_STYLE_GPT) {
            partition->Gpt.DiskId = r.Disk->DiskId;
        } else {
            partition->Mbr.Signature = r.Disk->Signature;
        }
        written += sizeof(DISK_PARTITION_INFO);
        if (r.OutputLength >= written + sizeof(DISK_DETECTION_INFO)) {
            PDISK_DETECTION_INFO detection = DiskGeometryGetDetect(out);
            detection->SizeOfDetectionInfo = sizeof(DISK_DETECTION_INFO);
            detection->DetectionType = DetectNone;
            written += sizeof(DISK_DETECTION_INFO);
        }
    }
    return {STATUS_SUCCESS, written};
}

// The layout is read under the layout mutex, which every layout change here also holds, so a
// change is never seen half done. The output must hold all PartitionCount entries, and the pool
// copy is freed on both paths.
Answer GetLayout(const Request& r) {
    PDRIVE_LAYOUT_INFORMATION_EX layout;
    KeWaitForSingleObject(&r.Disk->LayoutLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = CurrentLayout(r.Disk, &layout);
    KeReleaseMutex(&r.Disk->LayoutLock, FALSE);
    if (!NT_SUCCESS(status)) return {status, 0};
    ULONG size = LayoutSize(layout->PartitionCount);
    Answer a{STATUS_BUFFER_TOO_SMALL, 0};
    if (r.OutputLength >= size) {
        std::memcpy(r.Buffer, layout, size);
        a = {STATUS_SUCCESS, size};
    }
    ExFreePool(layout);
    return a;
}

// The layout asked for is written, the partitions made to match, and the layout as it now stands (with
// the partition numbers given) is the answer when the output has room for it.
Answer SetDriveLayout(const Request& r) {
    auto* input = static_cast<PDRIVE_LAYOUT_INFORMATION_EX>(r.Buffer);
    // The header must be present before PartitionCount is read, the count must be at most
    // kMaxPartitions, and the input must be long enough for every entry it claims.
    if (r.InputLength < FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) ||
        input->PartitionCount > kMaxPartitions || r.InputLength < LayoutSize(input->PartitionCount))
        return {STATUS_INVALID_PARAMETER, 0};
    // SetLayout gets a private copy, so the system buffer receives only the re-read layout below.
    std::vector<UCHAR> copy(static_cast<UCHAR*>(r.Buffer), static_cast<UCHAR*>(r.Buffer) + r.InputLength);
    KeWaitForSingleObject(&r.Disk->LayoutLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = SetLayout(r.Disk, reinterpret_cast<PDRIVE_LAYOUT_INFORMATION_EX>(copy.data()));
    PDRIVE_LAYOUT_INFORMATION_EX now = nullptr;
    // Re-reading inside the same hold of the mutex returns the layout just written, not a later
    // caller's. If the re-read fails, the write's status stands with no bytes returned, as it also
    // does when the output is too small.
    if (NT_SUCCESS(status) && !NT_SUCCESS(CurrentLayout(r.Disk, &now))) now = nullptr;
    KeReleaseMutex(&r.Disk->LayoutLock, FALSE);
    Answer a{status, 0};
    if (now) {
        ULONG size = LayoutSize(now->PartitionCount);
        if (r.OutputLength >= size) {
            std::memcpy(r.Buffer, now, size);
            a.Information = size;
        }
        ExFreePool(now);
    }
    return a;
}

// CREATE_DISK first runs IoCreateDisk with the caller's CREATE_DISK, and both codes then call
// UpdatePartitions, all under the layout mutex. A short input or a failed IoCreateDisk skips the
// update, and nothing is returned.
Answer LayoutChange(const Request& r, ULONG code) {
    KeWaitForSingleObject(&r.Disk->LayoutLock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (code == IOCTL_DISK_CREATE_DISK) {
        status = r.InputLength < sizeof(CREATE_DISK) ? STATUS_INVALID_PARAMETER
                                                     : IoCreateDisk(r.Disk->Self, static_cast<PCREATE_DISK>(r.Buffer));
    }
    if (NT_SUCCESS(status)) status = UpdatePartitions(r.Disk);
    KeReleaseMutex(&r.Disk->LayoutLock, FALSE);
    return {status, 0};
}

// MODE SENSE(6) of a page, current values.
NTSTATUS ModeSense(DiskExtension* disk, UCHAR page, std::vector<UCHAR>* data) {
    // 255 is the most that the one-byte allocation length of MODE SENSE(6) can ask for.
    const ULONG length = 0xFF;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, kStorageTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, length);
    ScsiCommand c;
    c.CdbLength = 6;
    c.Cdb.MODE_SENSE.OperationCode = SCSIOP_MODE_SENSE;
    c.Cdb.MODE_SENSE.PageCode = page;
    c.Cdb.MODE_SENSE.AllocationLength = (UCHAR)length;
    c.Direction = SRB_FLAGS_DATA_IN;
    c.Buffer = buffer;
    c.Length = length;
    ULONG moved = 0;
    NTSTATUS status = SendScsi(disk, c, &moved);
    if (NT_SUCCESS(status)) data->assign(buffer, buffer + (moved < length ? moved : length));
    ExFreePoolWithTag(buffer, kStorageTag);
    // An answer shorter than the 4-byte header is a device error, so on success callers may read
    // header bytes 0 to 3.
    if (NT_SUCCESS(status) && data->size() < sizeof(MODE_PARAMETER_HEADER)) status = STATUS_DEVICE_DATA_ERROR;
    return status;
}

// The caching page of a MODE SENSE answer: behind the header and its block descriptors.
const UCHAR* CachingPage(const std::vector<UCHAR>& data) {
    // Byte 3 is the block descriptor length, so with one 8-byte descriptor the page starts at 4 +
    // 8 = 12. The page is refused if it would run past the data or if its low six bits are not the
    // caching page code.
    size_t at = sizeof(MODE_PARAMETER_HEADER) + data[3];
    if (at + sizeof(MODE_CACHING_PAGE) > data.size() || (data[at] & 0x3F) != MODE_PAGE_CACHING) return nullptr;
    return data.data() + at;
}

// Byte 2 holds RCD (bit 0, read cache disabled, hence inverted), MF (bit 1) and WCE (bit 2). Byte
// 3 packs the read and write retention priorities into its high and low nibbles, and the prefetch
// lengths are big-endian 16-bit fields from byte 4.
Answer GetCache(const Request& r) {
    std::vector<UCHAR> data;
    NTSTATUS status = ModeSense(r.Disk, MODE_PAGE_CACHING, &data);
    if (!NT_SUCCESS(status)) return {status, 0};
    const UCHAR* page = CachingPage(data);
    if (!page) return {STATUS_INVALID_DEVICE_REQUEST, 0};
    DISK_CACHE_INFORMATION info{};
    info.ParametersSavable = (page[0] & 0x80) != 0;
    info.ReadCacheEnabled = !(page[2] & 0x01);
    info.WriteCacheEnabled = (page[2] & 0x04) != 0;
    info.ReadRetentionPriority = page[3] >> 4;
    info.WriteRetentionPriority = page[3] & 0x0F;
    info.DisablePrefetchTransferLength = (USHORT)GetBig(page + 4, 2);
    info.PrefetchScalar = (page[2] & 0x02) != 0;
    info.ScalarPrefetch.Minimum = (USHORT)GetBig(page + 6, 2);
    info.ScalarPrefetch.Maximum = (USHORT)GetBig(page + 8, 2);
    info.ScalarPrefetch.MaximumBlocks = (USHORT)GetBig(page + 10, 2);
    return Fixed(r, info);
}

// The cache switches go to the device as its caching page, read first and sent back with MODE SELECT(6).
Answer SetCache(const Request& r) {
    if (r.InputLength < sizeof(DISK_CACHE_INFORMATION)) return {STATUS_INVALID_PARAMETER, 0};
    DISK_CACHE_INFORMATION info;
    std::memcpy(&info, r.Buffer, sizeof(info));
    std::vector<UCHAR> data;
    NTSTATUS status = ModeSense(r.Disk, MODE_PAGE_CACHING, &data);
    if (!NT_SUCCESS(status)) return {status, 0};
    const UCHAR* page = CachingPage(data);
    if (!page) return {STATUS_INVALID_DEVICE_REQUEST, 0};
    // The zeroed header declares no block descriptors, so the page follows it directly.
    const ULONG length = sizeof(MODE_PARAMETER_HEADER) + sizeof(MODE_CACHING_PAGE);
    auto* select = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, kStorageTag));
    if (!select) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    std::memset(select, 0, length);
    UCHAR* out = select + sizeof(MODE_PARAMETER_HEADER);
    std::memcpy(out, page, sizeof(MODE_CACHING_PAGE));
    out[0] &= 0x3F; // the saveable bit is reserved in MODE SELECT
    // The page length is set from the structure size, less the code and length bytes.
    out[1] = sizeof(MODE_CACHING_PAGE) - 2;
    // Only WCE (0x04) and RCD (0x01) change; every other field goes back as the device reported
    // it, so the retention and prefetch values in the input are not applied.
    out[2] = (UCHAR)((out[2] & ~0x05) | (info.WriteCacheEnabled ? 0x04 : 0) | (info.ReadCacheEnabled ? 0 : 0x01));
    ScsiCommand c;
    c.CdbLength = 6;
    c.Cdb.MODE_SELECT.OperationCode = SCSIOP_MODE_SELECT;
    c.Cdb.MODE_SELECT.PFBit = 1;
    c.Cdb.MODE_SELECT.ParameterListLength = (UCHAR)length;
    c.Direction = SRB_FLAGS_DATA_OUT;
    c.Buffer = select;
    c.Length = length;
    status = SendScsi(r.Disk, c);
    ExFreePoolWithTag(select, kStorageTag);
    return {status, 0};
}

// The write-protect bit is in the header's device-specific byte; a failed MODE SENSE counts as
// writable.
Answer IsWritable(const Request& r) {
    std::vector<UCHAR> data;
    if (NT_SUCCESS(ModeSense(r.Disk, MODE_SENSE_RETURN_ALL, &data)) && (data[2] & MODE_DSP_WRITE_PROTECT))
        return {STATUS_MEDIA_WRITE_PROTECTED, 0};
    return {};
}

Answer Verify(const Request& r) {
    if (r.InputLength < sizeof(VERIFY_INFORMATION)) return {STATUS_INVALID_PARAMETER, 0};
    auto* verify = static_cast<PVERIFY_INFORMATION>(r.Buffer);
    ULONG bps = r.Disk->BytesPerSector;
    ULONGLONG offset = (ULONGLONG)verify->StartingOffset.QuadPart;
    // A negative offset is refused before the unsigned copy is used, and the length is compared
    // with the bytes left so that offset + length cannot overflow.
    if (verify->StartingOffset.QuadPart < 0 || offset % bps || verify->Length % bps || offset > r.Disk->DiskLength ||
        verify->Length > r.Disk->DiskLength - offset)
        return {STATUS_INVALID_PARAMETER, 0};
    ScsiCommand c;
    ULONGLONG block = offset / bps;
    ULONG blocks = verify->Length / bps;
    // VERIFY(10) holds a 32-bit block and a 16-bit count, so VERIFY(16) is used beyond either. For
    // example, 64 MiB of 512-byte sectors is 131072 blocks, which is over 65535.
    if (block + blocks > 0xFFFFFFFFull || blocks > 0xFFFF) {
        c.CdbLength = 16;
        c.Cdb.CDB16.OperationCode = SCSIOP_VERIFY16;
        PutBig(c.Cdb.CDB16.LogicalBlock, block, 8);
        PutBig(c.Cdb.CDB16.TransferLength, blocks, 4);
    } else {
        c.CdbLength = 10;
        c.Cdb.CDB10.OperationCode = SCSIOP_VERIFY;
        PutBig(&c.Cdb.CDB10.LogicalBlockByte0, block, 4);
        PutBig(&c.Cdb.CDB10.TransferBlocksMsb, blocks, 2);
    }
    return {SendScsi(r.Disk, c), 0};
}

// Byte 4 carries the prevent bit of MEDIUM REMOVAL or the LoEj and Start bits of START STOP UNIT,
// where 0x02 ejects and 0x03 loads.
Answer SimpleCommand(const Request& r, UCHAR operation, UCHAR byte4) {
    ScsiCommand c;
    c.CdbLength = 6;
    c.Cdb.CDB6GENERIC.OperationCode = operation;
    c.Cdb.AsByte[4] = byte4;
    return {SendScsi(r.Disk, c), 0};
}

Answer MediaRemoval(const Request& r) {
    if (r.InputLength < sizeof(PREVENT_MEDIA_REMOVAL)) return {STATUS_INVALID_PARAMETER, 0};
    bool prevent = static_cast<PPREVENT_MEDIA_REMOVAL>(r.Buffer)->PreventMediaRemoval != 0;
    return SimpleCommand(r, SCSIOP_MEDIUM_REMOVAL, prevent ? 1 : 0);
}

Answer ScsiPassThrough(const Request& r, bool direct) {
    Answer a;
    a.Status = PassThrough(r.Disk, r.Irp, direct, &a.Information);
    return a;
}

// DiskDeviceControl scans kControls in order and runs the first entry whose code matches; codes
// absent here go to the PDO.
struct ControlEntry {
    ULONG Code;
    Answer (*Handler)(const Request&);
};

// The DISK and STORAGE forms of check-verify, eject and media removal share handlers.
const ControlEntry kControls[] = {
    {IOCTL_STORAGE_GET_DEVICE_NUMBER,
     [](const Request& r) {
         return Fixed(r, STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, r.Disk->DiskNumber, 0});
     }},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY, [](const Request& r) { return Fixed(r, Geometry(r.Disk)); }},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, GeometryEx},
    {IOCTL_DISK_GET_LENGTH_INFO,
     [](const Request& r) { return Fixed(r, GET_LENGTH_INFORMATION{{.QuadPart = (LONGLONG)r.Disk->DiskLength}}); }},
    {IOCTL_DISK_GET_PARTITION_INFO_EX, [](const Request& r) { return Fixed(r, WholeDisk(r.Disk)); }},
    {IOCTL_DISK_GET_PARTITION_INFO,
     [](const Request& r) {
         // Only the length is set; offset, type and number stay zero.
         PARTITION_INFORMATION p{};
         p.PartitionLength.QuadPart = (LONGLONG)r.Disk->DiskLength;
         return Fixed(r, p);
     }},
    {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, GetLayout},
    {IOCTL_DISK_SET_DRIVE_LAYOUT_EX, SetDriveLayout},
    {IOCTL_DISK_CREATE_DISK, [](const Request& r) { return LayoutChange(r, IOCTL_DISK_CREATE_DISK); }},
    {IOCTL_DISK_UPDATE_PROPERTIES, [](const Request& r) { return LayoutChange(r, IOCTL_DISK_UPDATE_PROPERTIES); }},
    {IOCTL_DISK_GET_CACHE_INFORMATION, GetCache},
    {IOCTL_DISK_SET_CACHE_INFORMATION, SetCache},
    {IOCTL_DISK_IS_WRITABLE, IsWritable},
    {IOCTL_DISK_VERIFY, Verify},
    {IOCTL_DISK_CHECK_VERIFY, [](const Request& r) { return SimpleCommand(r, SCSIOP_TEST_UNIT_READY, 0); }},
    {IOCTL_STORAGE_CHECK_VERIFY, [](const Request& r) { return SimpleCommand(r, SCSIOP_TEST_UNIT_READY, 0); }},
    {IOCTL_STORAGE_CHECK_VERIFY2, [](const Request& r) { return SimpleCommand(r, SCSIOP_TEST_UNIT_READY, 0); }},
    {IOCTL_DISK_EJECT_MEDIA, [](const Request& r) { return SimpleCommand(r, SCSIOP_START_STOP_UNIT, 0x02); }},
    {IOCTL_STORAGE_EJECT_MEDIA, [](const Request& r) { return SimpleCommand(r, SCSIOP_START_STOP_UNIT, 0x02); }},
    {IOCTL_STORAGE_LOAD_MEDIA, [](const Request& r) { return SimpleCommand(r, SCSIOP_START_STOP_UNIT, 0x03); }},
    {IOCTL_SCSI_PASS_THROUGH, [](const Request& r) { return ScsiPassThrough(r, false); }},
    {IOCTL_SCSI_PASS_THROUGH_DIRECT, [](const Request& r) { return ScsiPassThrough(r, true); }},
    {IOCTL_DISK_MEDIA_REMOVAL, MediaRemoval},
    {IOCTL_STORAGE_MEDIA_REMOVAL, MediaRemoval},
};

// Propagates the pending flag as a completion routine must, then leaves the gate that
// DiskDeviceControl entered, so the gate stays held while the request is below.
NTSTATUS LeaveDiskGateOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    LeaveGate(&static_cast<DiskExtension*>(context)->Gate);
    return STATUS_SUCCESS;
}

} // namespace

// Each request enters the gate and leaves it once: handled codes leave before completion, and
// passed-down ones leave in the completion routine. Handled codes answer STATUS_DEVICE_NOT_READY
// until the disk has started.
NTSTATUS DiskDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* disk = static_cast<DiskExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (!EnterGate(&disk->Gate)) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    for (const ControlEntry& entry : kControls) {
        if (entry.Code != code) continue;
        Request r{disk, irp, irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength,
                  stack->Parameters.DeviceIoControl.OutputBufferLength};
        Answer a = disk->Started ? entry.Handler(r) : Answer{STATUS_DEVICE_NOT_READY, 0};
        LeaveGate(&disk->Gate);
        return CompleteIrp(irp, a.Status, NT_ERROR(a.Status) ? 0 : a.Information);
    }
    // The rest is the PDO's to answer (storage properties, hot-plug, SCSI address, volume and mount-device
    // requests of a disk without partitions ...).
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine is set for success, error and cancel alike, so the gate is left however the PDO
    // ends the IRP.
    IoSetCompletionRoutine(irp, LeaveDiskGateOnCompletion, disk, TRUE, TRUE, TRUE);
    return IoCallDriver(disk->Lower, irp);
}

} // namespace ntos::storage
