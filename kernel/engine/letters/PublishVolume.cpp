// Publishing a volume's letter.
#include "PublishVolume.h"

#include "AbsentStatus.h"
#include "LetterState.h"
#include "LetterTags.h"
#include "LinkOwner.h"
#include "MountManagerRequests.h"
#include "MountedDevices.h"
#include "ObjectNames.h"
#include "OwnedUnicodeString.h"
#include "VolumeUniqueId.h"

#include <ntstrsafe.h>

namespace {

constexpr USHORT kLogonLinkRoom = 96;
// A stale global link of the volume's own device is deleted at most this often before the letter counts
// as held: the mount manager could keep making it again.
constexpr ULONG kStaleLinkDeletions = 4;

NTSTATUS AnnounceVolume(PCUNICODE_STRING DeviceName) {
    ULONG length = FIELD_OFFSET(MOUNTMGR_TARGET_NAME, DeviceName) + DeviceName->Length;
    auto* target = static_cast<PMOUNTMGR_TARGET_NAME>(PoolAllocateRoutine(length, TAG_MOUNT_REQUEST, NonPagedPoolNx));
    if (!target) return STATUS_INSUFFICIENT_RESOURCES;
    target->DeviceNameLength = DeviceName->Length;
    RtlCopyMemory(target->DeviceName, DeviceName->Buffer, DeviceName->Length);
    NTSTATUS status =
        SendMountManagerRequest(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, target, length, nullptr, 0, nullptr);
    PoolFreeRoutine(reinterpret_cast<PVOID*>(&target));
    return status;
}

// The global letter: the database value first, then the announcement, after which the mount manager has
// made the link when the letter was free.
NTSTATUS PublishGlobal(VolumeObject* Volume, WCHAR Letter, ULONG SessionId) {
    PCUNICODE_STRING mountName = &Volume->MountName->String;
    PCUNICODE_STRING deviceName = &Volume->DeviceName->String;
    BOOLEAN ours = FALSE;
    NTSTATUS status = CheckGlobalLetterHolder(mountName, deviceName, &ours);
    if (!NT_SUCCESS(status)) return status;
    // Stale database entries of this id go; whether there were any does not matter.
    DeleteMountPoints(nullptr, nullptr, Volume->UniqueId, VOLUME_UNIQUE_ID_LENGTH, TRUE);
    BOOLEAN written = NT_SUCCESS(WriteMountedDevicesValue(mountName, Volume->UniqueId));
    status = AnnounceVolume(deviceName);
    if (NT_SUCCESS(status)) status = CheckGlobalLetterHolder(mountName, deviceName, &ours);
    if (NT_SUCCESS(status) && !ours) status = STATUS_OBJECT_NAME_COLLISION; // the mount manager made no link
    BOOLEAN linked = NT_SUCCESS(status);
    if (NT_SUCCESS(status))
        status = SetVolumeLetterInfo(Volume, Letter, FALSE, SessionId, nullptr, mountName, 0, nullptr, TRUE);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    // The letter the mount manager made for this volume goes again (with its database value).
    if (linked) DeleteMountPoints(mountName, deviceName, nullptr, 0, FALSE);
    if (written) DeleteMountedDevicesValue(mountName);
    return status;
}

// A global link of the volume's own device on the letter of its private link would show the volume to
// every logon: it is taken away, a bounded number of times.
NTSTATUS ClearOwnGlobalLink(VolumeObject* Volume) {
    PCUNICODE_STRING mountName = &Volume->MountName->String;
    PCUNICODE_STRING deviceName = &Volume->DeviceName->String;
    DeleteMountPoints(mountName, deviceName, nullptr, 0, FALSE);
    for (ULONG attempt = 0; attempt < kStaleLinkDeletions; attempt++) {
        BOOLEAN ours = FALSE;
        NTSTATUS status = CheckGlobalLetterHolder(mountName, deviceName, &ours);
        if (!NT_SUCCESS(status) || !ours) return status;
        status = IoDeleteSymbolicLink(const_cast<PUNICODE_STRING>(mountName));
        if (!NT_SUCCESS(status) && !IsAbsentStatus(status)) return status;
    }
    return STATUS_OBJECT_NAME_COLLISION;
}

// The private letter: the letter must be free globally; then the per-logon link is made straight away.
NTSTATUS PublishPrivate(VolumeObject* Volume, WCHAR Letter, ULONG SessionId, PLUID LogonId) {
    PCUNICODE_STRING deviceName = &Volume->DeviceName->String;
    BOOLEAN ours = FALSE;
    NTSTATUS status = CheckGlobalLetterHolder(&Volume->MountName->String, deviceName, &ours);
    if (NT_SUCCESS(status) && ours) status = ClearOwnGlobalLink(Volume);
    if (!NT_SUCCESS(status)) return status;
    // No database value of this id is left for the mount manager to give the volume a global letter from.
    status = DeleteMountedDevicesValuesOf(Volume->UniqueId, VOLUME_UNIQUE_ID_LENGTH);
    // Nor a value of the letter itself, another device's: that device would get the letter for every logon
    // when it arrives.
    if (NT_SUCCESS(status)) status = DeleteMountedDevicesValue(&Volume->MountName->String);
    if (!NT_SUCCESS(status)) return status;
    OwnedUnicodeString* link = nullptr;
    status = BuildLogonLinkName(*LogonId, Letter, &link);
    if (!NT_SUCCESS(status)) return status;
    // An existing link of that logon (another volume's letter) makes this fail with a collision.
    status = IoCreateSymbolicLink(&link->String, const_cast<PUNICODE_STRING>(deviceName));
    if (NT_SUCCESS(status)) {
        status = SetVolumeLetterInfo(Volume, Letter, TRUE, SessionId, LogonId, &link->String, 0, nullptr, TRUE);
        if (!NT_SUCCESS(status)) IoDeleteSymbolicLink(&link->String);
    }
    FreeOwnedString(&link);
    return status;
}

} // namespace

NTSTATUS BuildLogonLinkName(const LUID& Logon, WCHAR Letter, OwnedUnicodeString** Link) {
    OwnedUnicodeString* link = nullptr;
    NTSTATUS status = AllocateOwnedString(kLogonLinkRoom, &link);
    if (!NT_SUCCESS(status)) return status;
    status = RtlUnicodeStringPrintf(&link->String, u"\\Sessions\\0\\DosDevices\\%08X-%08X\\%C:",
                                    static_cast<ULONG>(Logon.HighPart), Logon.LowPart, RtlUpcaseUnicodeChar(Letter));
    if (!NT_SUCCESS(status)) {
        FreeOwnedString(&link);
        return status;
    }
    *Link = link;
    return STATUS_SUCCESS;
}

NTSTATUS CheckGlobalLetterHolder(PCUNICODE_STRING MountName, PCUNICODE_STRING DeviceName, BOOLEAN* Ours) {
    PAGED_CODE();
    *Ours = FALSE;
    OwnedUnicodeString* target = nullptr;
    NTSTATUS status = QuerySymbolicLink(MountName, &target);
    if (IsAbsentStatus(status)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING held = target->String;
    // A target stored with its terminator compares without it.
    if (held.Length >= sizeof(WCHAR) && held.Buffer[held.Length / sizeof(WCHAR) - 1] == UNICODE_NULL)
        held.Length -= sizeof(WCHAR);
    *Ours = RtlEqualUnicodeString(&held, DeviceName, TRUE);
    FreeOwnedString(&target);
    return *Ours ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS PublishVolume(VolumeObject* Volume, WCHAR Letter, BOOLEAN SessionLocal, ULONG SessionId, PLUID LogonId,
                       KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    if (!Volume || (SessionLocal && !LogonId)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CheckLinkOwner(Volume, SessionLocal, RequestorMode);
    if (!NT_SUCCESS(status)) return status;
    if (!Volume->DeviceName) return STATUS_INVALID_PARAMETER;
    status = SetVolumeMountIdentity(Volume, Letter);
    if (!NT_SUCCESS(status)) return status;
    return SessionLocal ? PublishPrivate(Volume, Letter, SessionId, LogonId) : PublishGlobal(Volume, Letter, SessionId);
}
