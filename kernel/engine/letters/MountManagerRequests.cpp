// The engine's requests to the mount manager.
#include "MountManagerRequests.h"

#include "DeviceExtensionHeader.h"
#include "DeviceIoctl.h"
#include "LetterTags.h"

namespace {

const UNICODE_STRING kMountManagerName = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");

// A first reply has room for one entry header; a longer one gets what the mount manager asks for, at least
// this much.
constexpr ULONG kFirstReplySize = sizeof(MOUNTMGR_MOUNT_POINTS);
constexpr ULONG kSecondReplyMinimum = 4096;

// A part counts as absent when it is NULL or has no buffer, whatever its Length field holds.
USHORT PartLength(PCUNICODE_STRING Part) { return Part && Part->Buffer ? Part->Length : 0; }

// A MOUNTMGR_MOUNT_POINT followed by the parts given: link name, unique id, device name.
NTSTATUS BuildMountPointRecord(PCUNICODE_STRING LinkName, const UCHAR* UniqueId, USHORT UniqueIdLength,
                               PCUNICODE_STRING DeviceName, PMOUNTMGR_MOUNT_POINT* Record, PULONG RecordLength) {
    USHORT linkLength = PartLength(LinkName), deviceLength = PartLength(DeviceName);
    USHORT idLength = UniqueId ? UniqueIdLength : 0;
    // A record that names no part at all is refused before anything is allocated.
    if (!linkLength && !deviceLength && !idLength) return STATUS_INVALID_PARAMETER;
    // For example, a 28-byte link, no id and a 40-byte device name give
    // sizeof(MOUNTMGR_MOUNT_POINT) + 68 bytes. The link sits at offset
    // sizeof(MOUNTMGR_MOUNT_POINT) and the device name 28 bytes after it.
    ULONG length = sizeof(MOUNTMGR_MOUNT_POINT) + linkLength + idLength + deviceLength;
    auto* record = static_cast<PMOUNTMGR_MOUNT_POINT>(PoolAllocateRoutine(length, TAG_MOUNT_REQUEST, NonPagedPoolNx));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing keeps the offset and length of each absent part at 0.
    RtlZeroMemory(record, length);
    auto* bytes = reinterpret_cast<PUCHAR>(record);
    ULONG offset = sizeof(MOUNTMGR_MOUNT_POINT);
    if (linkLength) {
        record->SymbolicLinkNameOffset = offset;
        record->SymbolicLinkNameLength = linkLength;
        RtlCopyMemory(bytes + offset, LinkName->Buffer, linkLength);
        offset += linkLength;
    }
    if (idLength) {
        record->UniqueIdOffset = offset;
        record->UniqueIdLength = idLength;
        RtlCopyMemory(bytes + offset, UniqueId, idLength);
        offset += idLength;
    }
    if (deviceLength) {
        record->DeviceNameOffset = offset;
        record->DeviceNameLength = deviceLength;
        RtlCopyMemory(bytes + offset, DeviceName->Buffer, deviceLength);
    }
    *Record = record;
    *RecordLength = length;
    return STATUS_SUCCESS;
}

// Sends a request whose reply is a MOUNTMGR_MOUNT_POINTS: once with a small reply, and once more with the
// size the mount manager reported when that was too small.
NTSTATUS SendMountPointRequest(ULONG ControlCode, PMOUNTMGR_MOUNT_POINT Record, ULONG RecordLength,
                               PMOUNTMGR_MOUNT_POINTS* Reply) {
    // The first reply has room only for the header and one entry. A larger answer comes back as
    // STATUS_BUFFER_OVERFLOW, with the needed total in Size.
    ULONG size = kFirstReplySize;
    for (int attempt = 0; attempt < 2; attempt++) {
        auto* reply = static_cast<PMOUNTMGR_MOUNT_POINTS>(PoolAllocateRoutine(size, TAG_MOUNT_REQUEST, NonPagedPoolNx));
        if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(reply, size);
        ULONG returned = 0;
        NTSTATUS status = SendMountManagerRequest(ControlCode, Record, RecordLength, reply, size, &returned);
        if (status == STATUS_BUFFER_OVERFLOW && attempt == 0) {
            ULONG needed = reply->Size;
            PoolFreeRoutine(reinterpret_cast<PVOID*>(&reply));
            // The second size is the reported need, with a floor of kSecondReplyMinimum. A
            // reported 600 becomes 4096, while 10000 stays 10000.
            size = needed > kSecondReplyMinimum ? needed : kSecondReplyMinimum;
            continue;
        }
        // A successful reply must at least reach the entry array, and its NumberOfMountPoints
        // entries must fit in the allocated block. Later indexing by the accessors relies on this
        // check.
        if (NT_SUCCESS(status) &&
            (returned < FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints) ||
             reply->NumberOfMountPoints >
                 (size - FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints)) / sizeof(MOUNTMGR_MOUNT_POINT))) {
            status = STATUS_INVALID_DEVICE_STATE; // a reply that cannot hold what it says
        }
        // This path also catches an overflow on the second attempt: that block is freed and
        // STATUS_BUFFER_OVERFLOW is returned.
        if (!NT_SUCCESS(status)) {
            PoolFreeRoutine(reinterpret_cast<PVOID*>(&reply));
            return status;
        }
        *Reply = reply;
        return STATUS_SUCCESS;
    }
    return STATUS_BUFFER_OVERFLOW;
}

// The bytes at Offset and Length inside the reply, or none when they do not lie inside it.
const UCHAR* ReplyPart(PMOUNTMGR_MOUNT_POINTS Points, ULONG Offset, USHORT Length) {
    // The range is checked against the reply's own Size field. Subtracting instead of adding keeps
    // Offset + Length from wrapping. With Size 100, Offset 90 and Length 20, the check gives 20 >
    // 10, so the result is none.
    if (!Length || Offset > Points->Size || Length > Points->Size - Offset) return nullptr;
    return reinterpret_cast<const UCHAR*>(Points) + Offset;
}

UNICODE_STRING ReplyString(PMOUNTMGR_MOUNT_POINTS Points, ULONG Offset, USHORT Length) {
    // An odd length is rounded down to whole characters: 7 bytes become 6. A length of 1 becomes 0
    // and gives an empty string.
    const UCHAR* bytes = ReplyPart(Points, Offset, Length & ~1u);
    UNICODE_STRING text{};
    if (bytes) {
        text.Length = text.MaximumLength = Length & ~1u;
        text.Buffer = reinterpret_cast<PWCHAR>(const_cast<UCHAR*>(bytes));
    }
    return text;
}

} // namespace

NTSTATUS SendMountManagerRequest(ULONG ControlCode, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
                                 PULONG ReturnedLength) {
    PAGED_CODE();
    PDEVICE_OBJECT manager = nullptr;
    // The lookup returns a referenced device object. It is released right after the synchronous
    // send, whatever the send returned.
    NTSTATUS status = GetDeviceObjectByName(&kMountManagerName, &manager);
    if (!NT_SUCCESS(status)) return status;
    status = SendDeviceIoctl(manager, 0, ControlCode, Input, InputLength, Output, OutputLength, ReturnedLength);
    ObDereferenceObject(manager);
    return status;
}

NTSTATUS QueryMountPoints(PCUNICODE_STRING SymbolicLinkName, const UCHAR* UniqueId, USHORT UniqueIdLength,
                          PCUNICODE_STRING DeviceName, PMOUNTMGR_MOUNT_POINTS* Points) {
    PAGED_CODE();
    // Only Points is checked here. The name and id parts are checked by BuildMountPointRecord,
    // which needs at least one of them.
    if (!Points) return STATUS_INVALID_PARAMETER;
    *Points = nullptr;
    PMOUNTMGR_MOUNT_POINT record = nullptr;
    ULONG length = 0;
    NTSTATUS status = BuildMountPointRecord(SymbolicLinkName, UniqueId, UniqueIdLength, DeviceName, &record, &length);
    if (!NT_SUCCESS(status)) return status;
    // The request record is freed whatever the result. *Points is set only on success and
    // otherwise stays NULL.
    status = SendMountPointRequest(IOCTL_MOUNTMGR_QUERY_POINTS, record, length, Points);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&record));
    return status;
}

NTSTATUS DeleteMountPoints(PCUNICODE_STRING SymbolicLinkName, PCUNICODE_STRING DeviceName, const UCHAR* UniqueId,
                           USHORT UniqueIdLength, BOOLEAN DatabaseOnly) {
    PAGED_CODE();
    PMOUNTMGR_MOUNT_POINT record = nullptr;
    ULONG length = 0;
    NTSTATUS status = BuildMountPointRecord(SymbolicLinkName, UniqueId, UniqueIdLength, DeviceName, &record, &length);
    if (!NT_SUCCESS(status)) return status;
    PMOUNTMGR_MOUNT_POINTS reply = nullptr;
    // The caller does not get the reply of a delete; it is freed below, and only the status is
    // returned.
    status = SendMountPointRequest(DatabaseOnly ? IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY : IOCTL_MOUNTMGR_DELETE_POINTS,
                                   record, length, &reply);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&record));
    FreeMountPoints(&reply);
    return status;
}

// A NULL pointer, or a pointer to NULL, is accepted and does nothing, so callers can free a reply
// that a failed request never filled.
VOID FreeMountPoints(PMOUNTMGR_MOUNT_POINTS* Points) {
    if (Points && *Points) PoolFreeRoutine(reinterpret_cast<PVOID*>(Points));
}

UNICODE_STRING MountPointLinkName(PMOUNTMGR_MOUNT_POINTS Points, ULONG Index) {
    // Index must be below NumberOfMountPoints; SendMountPointRequest has already checked that this
    // many entries fit in the block.
    const MOUNTMGR_MOUNT_POINT& point = Points->MountPoints[Index];
    return ReplyString(Points, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength);
}

UNICODE_STRING MountPointDeviceName(PMOUNTMGR_MOUNT_POINTS Points, ULONG Index) {
    const MOUNTMGR_MOUNT_POINT& point = Points->MountPoints[Index];
    return ReplyString(Points, point.DeviceNameOffset, point.DeviceNameLength);
}

const UCHAR* MountPointUniqueId(PMOUNTMGR_MOUNT_POINTS Points, ULONG Index, PUSHORT Length) {
    const MOUNTMGR_MOUNT_POINT& point = Points->MountPoints[Index];
    // An id outside the reply's stated Size, or one with length 0, yields NULL with *Length set to
    // 0.
    const UCHAR* id = ReplyPart(Points, point.UniqueIdOffset, point.UniqueIdLength);
    *Length = id ? point.UniqueIdLength : 0;
    return id;
}

NTSTATUS QueryVolumeMountName(PCUNICODE_STRING DeviceName, OwnedUnicodeString** Name) {
    PAGED_CODE();
    if (!Name) return STATUS_INVALID_PARAMETER;
    *Name = nullptr;
    PMOUNTMGR_MOUNT_POINTS points = nullptr;
    // The query names only the device, so the reply lists every mount point the mount manager has
    // for it.
    NTSTATUS status = QueryMountPoints(nullptr, nullptr, 0, DeviceName, &points);
    // The mount manager answers a query that matches no mount point with "not found": the device has none.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    // Only the first entry is used. An empty link in it (absent or out of range) leaves *Name NULL
    // with STATUS_SUCCESS.
    if (points->NumberOfMountPoints != 0) {
        UNICODE_STRING link = MountPointLinkName(points, 0);
        if (link.Length) status = DuplicateUnicodeString(Name, &link);
    }
    FreeMountPoints(&points);
    return status;
}
