// Assigning and stripping the letters of devices through the mount manager.
#include "PartitionLetters.h"

#include "LetterLinks.h"
#include "LetterTags.h"
#include "MountManagerRequests.h"
#include "MountedDevices.h"
#include "ObjectNames.h"

namespace {

// Whether the first mount point of the letter's link is the device's.
BOOLEAN LetterBelongsTo(WCHAR Letter, PCUNICODE_STRING DeviceName) {
    OwnedUnicodeString* link = nullptr;
    // A letter whose link name cannot be built counts as not belonging, so CurrentLetter moves on
    // to the next one.
    if (!NT_SUCCESS(BuildGlobalLetterLink(Letter, &link))) return FALSE;
    PMOUNTMGR_MOUNT_POINTS points = nullptr;
    BOOLEAN match = FALSE;
    // The query names only the link. Only its first mount point's device is compared,
    // case-insensitively.
    if (NT_SUCCESS(QueryMountPoints(&link->String, nullptr, 0, nullptr, &points))) {
        if (points->NumberOfMountPoints != 0) {
            UNICODE_STRING device = MountPointDeviceName(points, 0);
            match = RtlEqualUnicodeString(&device, DeviceName, TRUE);
        }
        FreeMountPoints(&points);
    }
    FreeOwnedString(&link);
    return match;
}

// The device's current letter (the first from A on), 0 for none.
WCHAR CurrentLetter(PCUNICODE_STRING DeviceName) {
    // Each letter costs one mount-manager query, at most 26 in all. The lowest matching letter
    // wins, so a device holding both E and G reports E.
    for (WCHAR letter = u'A'; letter <= u'Z'; letter++) {
        if (LetterBelongsTo(letter, DeviceName)) return letter;
    }
    return 0;
}

NTSTATUS CreateMountPoint(PCUNICODE_STRING DeviceName, WCHAR Letter) {
    OwnedUnicodeString* link = nullptr;
    NTSTATUS status = BuildGlobalLetterLink(Letter, &link);
    if (!NT_SUCCESS(status)) return status;
    // The input is one block: the header, the link name right after it, then the device name.
    ULONG length = sizeof(MOUNTMGR_CREATE_POINT_INPUT) + link->String.Length + DeviceName->Length;
    auto* input =
        static_cast<PMOUNTMGR_CREATE_POINT_INPUT>(PoolAllocateRoutine(length, TAG_MOUNT_REQUEST, NonPagedPoolNx));
    if (!input) {
        FreeOwnedString(&link);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* bytes = reinterpret_cast<PUCHAR>(input);
    input->SymbolicLinkNameOffset = sizeof(MOUNTMGR_CREATE_POINT_INPUT);
    input->SymbolicLinkNameLength = link->String.Length;
    // The device name's offset is stored as a USHORT, so the header plus the link length must stay
    // below 65536.
    input->DeviceNameOffset = static_cast<USHORT>(sizeof(MOUNTMGR_CREATE_POINT_INPUT) + link->String.Length);
    input->DeviceNameLength = DeviceName->Length;
    RtlCopyMemory(bytes + input->SymbolicLinkNameOffset, link->String.Buffer, link->String.Length);
    RtlCopyMemory(bytes + input->DeviceNameOffset, DeviceName->Buffer, DeviceName->Length);
    // The creation asks for no output, so no reply buffer or returned length is passed.
    status = SendMountManagerRequest(IOCTL_MOUNTMGR_CREATE_POINT, input, length, nullptr, 0, nullptr);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&input));
    FreeOwnedString(&link);
    return status;
}

} // namespace

NTSTATUS StripDeviceLetter(PDEVICE_OBJECT Device) {
    PAGED_CODE();
    if (!Device) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* name = nullptr;
    NTSTATUS status = QueryObjectName(Device, &name);
    if (!NT_SUCCESS(status)) return status;
    WCHAR letter = CurrentLetter(&name->String);
    OwnedUnicodeString* link = nullptr;
    // A device with no letter, or a letter whose link cannot be built, skips both deletions.
    if (letter && NT_SUCCESS(BuildGlobalLetterLink(letter, &link))) {
        // The result of the deletion is not checked; the database cleanup below runs either way.
        DeleteMountPoints(&link->String, &name->String, nullptr, 0, FALSE);
        // The device's remembered letters go too, so that its next arrival brings none back.
        PMOUNTMGR_MOUNT_POINTS points = nullptr;
        // The device name alone finds the device's entries; the unique id is taken from the first
        // of them.
        if (NT_SUCCESS(QueryMountPoints(nullptr, nullptr, 0, &name->String, &points))) {
            USHORT idLength = 0;
            const UCHAR* id = points->NumberOfMountPoints ? MountPointUniqueId(points, 0, &idLength) : nullptr;
            if (id) DeleteMountedDevicesValuesOf(id, idLength);
            FreeMountPoints(&points);
        }
        FreeOwnedString(&link);
    }
    FreeOwnedString(&name);
    // Once the name is known, the result is success whatever the deletions returned.
    return STATUS_SUCCESS;
}

NTSTATUS AssignPartitionLetter(PDEVICE_OBJECT Device, WCHAR Letter) {
    PAGED_CODE();
    if (!Device) return STATUS_INVALID_PARAMETER;
    // The wanted letter is upper-cased because CurrentLetter reports A to Z, so 'd' and 'D' both
    // match a current D.
    WCHAR wanted = RtlUpcaseUnicodeChar(Letter);
    OwnedUnicodeString* name = nullptr;
    NTSTATUS status = QueryObjectName(Device, &name);
    if (!NT_SUCCESS(status)) return status;
    WCHAR current = CurrentLetter(&name->String);
    // When the letters are equal nothing is sent, and the success of the name query is returned.
    if (current != wanted) {
        // With current E and wanted F, E is stripped before F is created. With no current letter
        // the strip is skipped and the status stays a success.
        if (current) status = StripDeviceLetter(Device);
        // When the creation fails, the device is stripped again and the creation is tried once
        // more. The status of that retry is returned.
        if (NT_SUCCESS(status) && !NT_SUCCESS(CreateMountPoint(&name->String, wanted))) {
            status = StripDeviceLetter(Device);
            if (NT_SUCCESS(status)) status = CreateMountPoint(&name->String, wanted);
        }
    }
    FreeOwnedString(&name);
    return status;
}
