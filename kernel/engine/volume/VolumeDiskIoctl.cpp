// The device-control answer table of volume devices.
#include "VolumeDiskIoctl.h"

#include "OwnedUnicodeString.h"
#include "VolumeLifecycle.h"
#include "VolumeStore.h"

#include <mountdev.h>
#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>

namespace {

// One snapshot per device control, handed to every answer. Buffer is the system buffer that holds
// the input and receives the output; Length is 0 when the volume has no store.
struct DiskIoctlRequest {
    VolumeObject* Volume;
    PDEVICE_OBJECT Device;
    KPROCESSOR_MODE Mode;
    PUCHAR Buffer;
    ULONG InputLength;
    ULONG OutputLength;
    ULONGLONG Length;  // the store's length
    USHORT SectorSize; // the device's
};

// Information defaults to 0, so failure answers report no bytes to copy back.
VOID Answer(PIO_STATUS_BLOCK IoStatus, NTSTATUS Status, ULONG_PTR Information = 0) {
    IoStatus->Status = Status;
    IoStatus->Information = Information;
}

// A NULL buffer never fits, whatever OutputLength claims.
BOOLEAN Fits(const DiskIoctlRequest& Request, ULONG Size) { return Request.Buffer && Request.OutputLength >= Size; }

VOID ZeroOutput(const DiskIoctlRequest& Request) {
    // The whole output length is cleared, not just the record, so no bytes of the input are left
    // in the shared buffer.
    if (Request.Buffer && Request.OutputLength) RtlZeroMemory(Request.Buffer, Request.OutputLength);
}

// Copies a fixed-size record into a zeroed output, or answers too small.
template <typename Record>
VOID AnswerRecord(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus, const Record& Value) {
    // Zeroing comes before the size check, so even a too-small answer leaves the buffer cleared.
    // It also wipes the input, which is why QueryProperty reads its query first.
    ZeroOutput(Request);
    // Example: GET_LENGTH_INFORMATION is 8 bytes; an OutputLength of 4 gets
    // STATUS_BUFFER_TOO_SMALL with Information 0.
    if (!Fits(Request, sizeof(Record))) return Answer(IoStatus, STATUS_BUFFER_TOO_SMALL);
    RtlCopyMemory(Request.Buffer, &Value, sizeof(Record));
    Answer(IoStatus, STATUS_SUCCESS, sizeof(Record));
}

VOID GetGeometry(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // The table sends three codes here, so both media-type queries also receive exactly one
    // geometry record.
    AnswerRecord(Request, IoStatus, Request.Volume->Geometry);
}

// Only the request's shape is checked: RAM does not go bad. No byte count is reported, because a
// METHOD_BUFFERED answer copies that many bytes of the pool buffer back to the caller.
VOID Verify(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    Answer(IoStatus, Request.Buffer && Request.InputLength >= sizeof(VERIFY_INFORMATION) ? STATUS_SUCCESS
                                                                                         : STATUS_INVALID_PARAMETER);
}

VOID IsWritable(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // Reads the flag CreateVolumeDevice set from the volume's read-only flag.
    Answer(IoStatus,
           (Request.Device->Characteristics & FILE_READ_ONLY_DEVICE) ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS);
}

VOID GetPartitionInfoEx(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    PARTITION_INFORMATION_EX info{};
    info.PartitionStyle = PARTITION_STYLE_MBR;
    // The partition is reported one sector in, at SectorSize bytes, and spans the whole store
    // length. Example: 512-byte sectors and a 64 MiB store give offset 512 and length 67108864.
    info.StartingOffset.QuadPart = Request.SectorSize;
    info.PartitionLength.QuadPart = static_cast<LONGLONG>(Request.Length);
    info.PartitionNumber = 0xFFFFFFFF;
    info.Mbr.RecognizedPartition = TRUE;
    AnswerRecord(Request, IoStatus, info);
}

PARTITION_INFORMATION WholeVolumePartition(const DiskIoctlRequest& Request, ULONG Number) {
    PARTITION_INFORMATION info{};
    info.StartingOffset.QuadPart = Request.SectorSize;
    info.PartitionLength.QuadPart = static_cast<LONGLONG>(Request.Length);
    info.PartitionNumber = Number;
    info.RecognizedPartition = TRUE;
    return info;
}

VOID GetPartitionInfo(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // Same offset and length as the _EX answer, built by the shared helper.
    AnswerRecord(Request, IoStatus, WholeVolumePartition(Request, 0xFFFFFFFF));
}

VOID GetDriveLayout(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    DRIVE_LAYOUT_INFORMATION layout{};
    // DRIVE_LAYOUT_INFORMATION holds one entry inline, so a one-partition layout fits in the
    // structure's own size.
    layout.PartitionCount = 1;
    layout.PartitionEntry[0] = WholeVolumePartition(Request, 0);
    AnswerRecord(Request, IoStatus, layout);
}

VOID SetPartitionInfo(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // Any non-empty input is accepted and nothing is changed.
    Answer(IoStatus, Request.InputLength ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

VOID GetLengthInfo(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    GET_LENGTH_INFORMATION info{};
    info.Length.QuadPart = static_cast<LONGLONG>(Request.Length);
    AnswerRecord(Request, IoStatus, info);
}

VOID CheckVerify(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // A buffer too small for the count still succeeds, with nothing written and Information 0.
    if (!Fits(Request, sizeof(ULONG))) return Answer(IoStatus, STATUS_SUCCESS);
    *reinterpret_cast<PULONG>(Request.Buffer) = 0; // the media change count
    Answer(IoStatus, STATUS_SUCCESS, sizeof(ULONG));
}

VOID Succeed(const DiskIoctlRequest&, PIO_STATUS_BLOCK IoStatus) { Answer(IoStatus, STATUS_SUCCESS); }

VOID Eject(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // The eject's own status becomes the request's status in IoStatus.
    Answer(IoStatus, EjectVolume(Request.Volume));
}

VOID SetVerify(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // Only kernel-mode senders may set or clear DO_VERIFY_VOLUME; user-mode senders get
    // STATUS_PRIVILEGE_NOT_HELD.
    if (Request.Mode != KernelMode) return Answer(IoStatus, STATUS_PRIVILEGE_NOT_HELD);
    Request.Device->Flags |= DO_VERIFY_VOLUME;
    Answer(IoStatus, STATUS_SUCCESS);
}

VOID ClearVerify(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    if (Request.Mode != KernelMode) return Answer(IoStatus, STATUS_PRIVILEGE_NOT_HELD);
    Request.Device->Flags &= ~DO_VERIFY_VOLUME;
    Answer(IoStatus, STATUS_SUCCESS);
}

VOID QueryProperty(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    if (!Request.Buffer || Request.InputLength < sizeof(STORAGE_PROPERTY_QUERY))
        return Answer(IoStatus, STATUS_INVALID_PARAMETER);
    // The query shares the buffer with the answer: read it before the output is zeroed. The caller's id is
    // any 32-bit value, read as such (ids beyond the enumeration's are not values of its type).
    ULONG id;
    RtlCopyMemory(&id, static_cast<PUCHAR>(Request.Buffer) + FIELD_OFFSET(STORAGE_PROPERTY_QUERY, PropertyId),
                  sizeof(id));
    // QueryType is never read, so an exists query for one of these ids is answered with the full
    // descriptor, like a standard query.
    switch (id) {
    case StorageDeviceSeekPenaltyProperty: {
        DEVICE_SEEK_PENALTY_DESCRIPTOR descriptor{};
        // Version and Size both hold the structure size; IncursSeekPenalty stays FALSE from the
        // zero initialization.
        descriptor.Version = descriptor.Size = sizeof(descriptor);
        return AnswerRecord(Request, IoStatus, descriptor);
    }
    case StorageDeviceLBProvisioningProperty: {
        DEVICE_LB_PROVISIONING_DESCRIPTOR descriptor{};
        descriptor.Version = descriptor.Size = sizeof(descriptor);
        return AnswerRecord(Request, IoStatus, descriptor);
    }
    case StorageDeviceAttributesProperty: {
        STORAGE_DEVICE_ATTRIBUTES_DESCRIPTOR descriptor{};
        descriptor.Version = descriptor.Size = sizeof(descriptor);
        // Only the block-I/O attribute is reported.
        descriptor.Attributes = STORAGE_ATTRIBUTE_BLOCK_IO;
        return AnswerRecord(Request, IoStatus, descriptor);
    }
    default: return Answer(IoStatus, STATUS_NOT_IMPLEMENTED);
    }
}

// A variable answer: a header holding the length, then the data; with room for the header only, the
// header and STATUS_BUFFER_OVERFLOW.
VOID AnswerSized(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus, ULONG HeaderSize, ULONG LengthOffset,
                 USHORT DataLength, const void* Data, ULONG FullSize) {
    // Example for a device name: the header is 2 bytes. A 40-byte name with OutputLength 10 fits
    // the header but not 42, so the caller gets length 40, STATUS_BUFFER_OVERFLOW and Information
    // 2, and can retry with 42 bytes.
    if (!Fits(Request, HeaderSize)) return Answer(IoStatus, STATUS_BUFFER_TOO_SMALL);
    BOOLEAN whole = Fits(Request, FullSize);
    RtlZeroMemory(Request.Buffer, whole ? FullSize : HeaderSize); // every byte reported is written
    // The length is written even on overflow, so a short buffer still learns the size it needs.
    RtlCopyMemory(Request.Buffer + LengthOffset, &DataLength, sizeof(USHORT));
    if (!whole) return Answer(IoStatus, STATUS_BUFFER_OVERFLOW, HeaderSize);
    // A zero length copies nothing, so Data may then be NULL.
    if (DataLength) RtlCopyMemory(Request.Buffer + HeaderSize, Data, DataLength);
    Answer(IoStatus, STATUS_SUCCESS, FullSize);
}

// The id and the suggested name change when the volume is given another letter: they are read under the
// spin lock a publication writes them under (the answer goes to the non-paged system buffer).
VOID QueryUniqueId(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    KIRQL irql;
    KeAcquireSpinLock(&Request.Volume->SpinLock, &irql);
    // The unique id's length field sits at offset 0. The whole answer is written while the spin
    // lock is held.
    AnswerSized(Request, IoStatus, FIELD_OFFSET(MOUNTDEV_UNIQUE_ID, UniqueId), 0, VOLUME_UNIQUE_ID_LENGTH,
                Request.Volume->UniqueId, sizeof(MOUNTDEV_UNIQUE_ID) - 1 + VOLUME_UNIQUE_ID_LENGTH);
    KeReleaseSpinLock(&Request.Volume->SpinLock, irql);
}

VOID QueryDeviceName(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // The device name is read without the spin lock. A volume without a name answers success with
    // just the 2-byte header and a zero length.
    OwnedUnicodeString* name = Request.Volume->DeviceName;
    USHORT length = name ? name->String.Length : 0;
    const ULONG header = FIELD_OFFSET(MOUNTDEV_NAME, Name);
    AnswerSized(Request, IoStatus, header, 0, length, name ? name->String.Buffer : nullptr, header + length);
}

VOID QuerySuggestedLinkName(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    KIRQL irql;
    KeAcquireSpinLock(&Request.Volume->SpinLock, &irql);
    OwnedUnicodeString* name = Request.Volume->MountName;
    if (!name) {
        // Without a mount name nothing is written to the buffer.
        Answer(IoStatus, STATUS_OBJECT_NAME_NOT_FOUND);
    } else {
        const ULONG header = FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, Name);
        // The length goes at NameLength, not offset 0, because this structure begins with its
        // UseOnlyIfThereAreNoOtherLinks flag.
        AnswerSized(Request, IoStatus, header, FIELD_OFFSET(MOUNTDEV_SUGGESTED_LINK_NAME, NameLength),
                    name->String.Length, name->String.Buffer, header + name->String.Length);
    }
    KeReleaseSpinLock(&Request.Volume->SpinLock, irql);
}

VOID NotSupported(const DiskIoctlRequest&, PIO_STATUS_BLOCK IoStatus) { Answer(IoStatus, STATUS_NOT_SUPPORTED); }

VOID GetDiskExtents(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    ZeroOutput(Request);
    // Unlike AnswerRecord's BUFFER_TOO_SMALL, a short buffer here answers
    // STATUS_INVALID_PARAMETER; AnswerRecord then clears the buffer again before copying.
    if (!Fits(Request, sizeof(VOLUME_DISK_EXTENTS))) return Answer(IoStatus, STATUS_INVALID_PARAMETER);
    VOLUME_DISK_EXTENTS extents{};
    extents.NumberOfDiskExtents = 1;
    extents.Extents[0].DiskNumber = 0xFFFFFFFF;
    // One extent starting at offset 0, from the zero initialization, and covering the store's
    // length.
    extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(Request.Length);
    AnswerRecord(Request, IoStatus, extents);
}

VOID GetGptAttributes(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus) {
    // Every GPT attribute bit is reported as clear.
    AnswerRecord(Request, IoStatus, VOLUME_GET_GPT_ATTRIBUTES_INFORMATION{});
}

typedef VOID (*DISK_IOCTL_ANSWER)(const DiskIoctlRequest& Request, PIO_STATUS_BLOCK IoStatus);

struct DiskIoctlEntry {
    ULONG Code;
    DISK_IOCTL_ANSWER Answer;
};

// Searched linearly and the first matching code wins. Several codes share one answer, and codes
// not listed fall to STATUS_INVALID_DEVICE_REQUEST.
constexpr DiskIoctlEntry kDiskIoctlAnswers[] = {
    {IOCTL_DISK_GET_DRIVE_GEOMETRY, GetGeometry},
    {IOCTL_DISK_GET_MEDIA_TYPES, GetGeometry},
    {IOCTL_STORAGE_GET_MEDIA_TYPES, GetGeometry},
    {IOCTL_DISK_VERIFY, Verify},
    {IOCTL_DISK_IS_WRITABLE, IsWritable},
    {IOCTL_DISK_GET_PARTITION_INFO_EX, GetPartitionInfoEx},
    {IOCTL_DISK_GET_PARTITION_INFO, GetPartitionInfo},
    {IOCTL_DISK_GET_DRIVE_LAYOUT, GetDriveLayout},
    {IOCTL_DISK_SET_PARTITION_INFO, SetPartitionInfo},
    {IOCTL_DISK_GET_LENGTH_INFO, GetLengthInfo},
    {IOCTL_DISK_CHECK_VERIFY, CheckVerify},
    {IOCTL_STORAGE_CHECK_VERIFY, CheckVerify},
    {IOCTL_STORAGE_CHECK_VERIFY2, CheckVerify},
    {IOCTL_DISK_MEDIA_REMOVAL, Succeed},
    {IOCTL_STORAGE_MEDIA_REMOVAL, Succeed},
    {IOCTL_DISK_EJECT_MEDIA, Eject},
    {IOCTL_STORAGE_EJECT_MEDIA, Eject},
    {IOCTL_DISK_INTERNAL_SET_VERIFY, SetVerify},
    {IOCTL_DISK_INTERNAL_CLEAR_VERIFY, ClearVerify},
    {IOCTL_STORAGE_QUERY_PROPERTY, QueryProperty},
    {IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, QueryUniqueId},
    {IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, QueryDeviceName},
    {IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, QuerySuggestedLinkName},
    {IOCTL_MOUNTDEV_QUERY_STABLE_GUID, NotSupported},
    {IOCTL_MOUNTDEV_LINK_CREATED, Succeed},
    {IOCTL_MOUNTDEV_LINK_DELETED, Succeed},
    {IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, GetDiskExtents},
    {IOCTL_VOLUME_GET_GPT_ATTRIBUTES, GetGptAttributes},
    {IOCTL_VOLUME_ONLINE, Succeed},
};

} // namespace

NTSTATUS HandleVolumeDiskIoctl(VolumeObject* Volume, ULONG ControlCode, KPROCESSOR_MODE RequestorMode,
                               PVOID SystemBuffer, ULONG InputLength, ULONG OutputLength, PIO_STATUS_BLOCK IoStatus) {
    // The device is required because its sector size and characteristics are read by the answers.
    if (!Volume || !Volume->Device || !IoStatus) return STATUS_INVALID_PARAMETER;
    DiskIoctlRequest request{Volume,
                             Volume->Device,
                             RequestorMode,
                             static_cast<PUCHAR>(SystemBuffer),
                             InputLength,
                             OutputLength,
                             Volume->Store ? Volume->Store->StoreLength : 0,
                             Volume->Device->SectorSize};
    for (const DiskIoctlEntry& entry : kDiskIoctlAnswers) {
        if (entry.Code == ControlCode) {
            entry.Answer(request, IoStatus);
            // Whatever the answer decided is found only in IoStatus.
            return STATUS_SUCCESS;
        }
    }
    Answer(IoStatus, STATUS_INVALID_DEVICE_REQUEST);
    return STATUS_SUCCESS;
}
