// Giving and taking away a volume's letters.
#include "VolumeLetters.h"

#include "AbsentStatus.h"
#include "DeviceIoctl.h"
#include "PartitionSearch.h"
#include "TaggedReference.h"
#include "LetterState.h"
#include "MountManagerRequests.h"
#include "MountedDevices.h"
#include "OwnedUnicodeString.h"
#include "PartitionLetters.h"
#include "PublishVolume.h"
#include "VolumeLifecycle.h"

namespace {

// Only the ASCII range counts: the main letter is upper-cased before this check, so 'r' passes as
// 'R', while '[' or a digit fails.
BOOLEAN IsUpperLetter(WCHAR Letter) { return Letter >= u'A' && Letter <= u'Z'; }
// Additional letters are not upper-cased, so either case passes here.
BOOLEAN IsLetter(WCHAR Letter) { return IsUpperLetter(Letter) || (Letter >= u'a' && Letter <= u'z'); }

// The letter change of a volume, one at a time (the mutex is re-entrant for its holder).
struct LetterLock {
    // The wait is non-alertable and has no timeout. Calls do nest: ReleaseLogonLetter,
    // ReleaseVolumeLetters and RemoveVolumeLetters each lock the same volume, and each destructor
    // releases once, which keeps the count balanced.
    explicit LetterLock(VolumeObject* Volume) : Held(Volume) {
        KeWaitForSingleObject(&Held->LetterMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~LetterLock() { KeReleaseMutex(&Held->LetterMutex, FALSE); }
    // Copying is deleted so that no copy can release the mutex a second time.
    LetterLock(const LetterLock&) = delete;
    LetterLock& operator=(const LetterLock&) = delete;
    VolumeObject* Held;
};

// The partition volume of one partition of the bus disk, referenced (DereferenceObjectTagged).
NTSTATUS FindPartitionDevice(VolumeObject* Volume, ULONG Partition, PDEVICE_OBJECT* Device) {
    *Device = nullptr;
    // Without a device, the bus disk's number cannot be asked for.
    if (!Volume->Device) return STATUS_INVALID_DEVICE_STATE;
    STORAGE_DEVICE_NUMBER disk{};
    NTSTATUS status = GetStorageDeviceNumber(Volume->Device, &disk);
    if (!NT_SUCCESS(status)) return status;
    // The device returned is referenced, and the caller must drop that reference.
    return FindPartitionVolume(disk.DeviceNumber, Partition, ANY_NUMBER, Device, nullptr);
}

// Disk mode: every letter is global and goes to a partition volume of the bus disk.
NTSTATUS AssignDiskLetters(VolumeObject* Volume, ULONG Partition, WCHAR Letter, const USHORT* AdditionalLetters,
                           UCHAR AdditionalCount) {
    // A second assignment is refused until the letters are released.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_LINKED)) return STATUS_TOO_MANY_LINKS;
    NTSTATUS status;
    if (Partition == MEMV_ALL_PARTITIONS) {
        // Remaining counts the main letter too: R with additional "ST" gives 3, so the first three
        // partitions visited get R, S and T.
        DiskLetterWalk walk{Letter, AdditionalLetters, static_cast<ULONG>(AdditionalCount) + 1, 0};
        status = ForEachDiskVolume(Volume, AssignLetterCallback, reinterpret_cast<ULONG_PTR>(&walk));
    } else {
        PDEVICE_OBJECT device = nullptr;
        // Partition 0 is passed on as MEMV_ALL_PARTITIONS.
        status = FindPartitionDevice(Volume, Partition ? Partition : MEMV_ALL_PARTITIONS, &device);
        if (NT_SUCCESS(status)) {
            status = AssignPartitionLetter(device, Letter);
            // The reference is dropped whether or not the letter was given.
            DereferenceObjectTagged(device);
        }
    }
    if (!NT_SUCCESS(status)) return status;
    // This is reached only when every partition step succeeded. Disk-mode letters are recorded as
    // global, with no session or logon.
    return SetVolumeLetterInfo(Volume, Letter, FALSE, 0, nullptr, nullptr, AdditionalCount, AdditionalLetters, TRUE);
}

NTSTATUS ReleaseDiskLetters(VolumeObject* Volume, ULONG Partition) {
    // This mirrors AssignDiskLetters: the callback strips every partition, otherwise only the one
    // named partition loses its letter.
    if (Partition == MEMV_ALL_PARTITIONS) return ForEachDiskVolume(Volume, DeleteLetterCallback, 0);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = FindPartitionDevice(Volume, Partition ? Partition : MEMV_ALL_PARTITIONS, &device);
    if (NT_SUCCESS(status)) {
        status = StripDeviceLetter(device);
        DereferenceObjectTagged(device);
    }
    return status;
}

// A status that IsAbsentStatus accepts, such as a link already deleted, counts as removed.
NTSTATUS AbsentIsDone(NTSTATUS Status) { return IsAbsentStatus(Status) ? STATUS_SUCCESS : Status; }

} // namespace

NTSTATUS AssignVolumeLetters(VolumeObject* Volume, ULONG Partition, WCHAR Letter, const USHORT* AdditionalLetters,
                             UCHAR AdditionalCount, BOOLEAN SessionLocal, ULONG SessionId, PLUID LogonId,
                             KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    // A private letter cannot be linked without a logon to name its per-logon directory.
    if (!Volume || (SessionLocal && !LogonId)) return STATUS_INVALID_PARAMETER;
    if (AdditionalCount > VOLUME_MAX_ADDITIONAL_LETTERS || (AdditionalCount && !AdditionalLetters))
        return STATUS_INVALID_PARAMETER;
    WCHAR letter = RtlUpcaseUnicodeChar(Letter);
    if (!IsUpperLetter(letter)) return STATUS_OBJECT_NAME_INVALID;
    // All validation happens before the lock is taken and before anything changes.
    for (UCHAR i = 0; i < AdditionalCount; i++) {
        if (!IsLetter(AdditionalLetters[i])) return STATUS_OBJECT_NAME_INVALID;
    }
    LetterLock lock(Volume);
    // An unmount accepted or under way owns the volume now: a letter made meanwhile would outlive it.
    if (!VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE)) return STATUS_INVALID_DEVICE_STATE;
    // Disk mode gives global letters only, so SessionLocal and LogonId are not passed on.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE))
        return AssignDiskLetters(Volume, Partition, letter, AdditionalLetters, AdditionalCount);
    // Volume mode takes a single letter, so Partition and the additional letters are not used
    // here.
    return PublishVolume(Volume, letter, SessionLocal, SessionId, LogonId, RequestorMode);
}

NTSTATUS RemoveVolumeLetters(VolumeObject* Volume) {
    PAGED_CODE();
    // Without a recorded link name there is nothing to delete.
    if (!Volume || !Volume->LinkName) return STATUS_INVALID_PARAMETER;
    LetterLock lock(Volume);
    NTSTATUS status;
    // A private letter has no mount-manager state, so deleting its link is the whole removal.
    if (Volume->SessionLocal) {
        status = AbsentIsDone(IoDeleteSymbolicLink(&Volume->LinkName->String));
    } else {
        if (!Volume->MountName || !Volume->DeviceName) return STATUS_INVALID_PARAMETER;
        PCUNICODE_STRING mountName = &Volume->MountName->String;
        PCUNICODE_STRING deviceName = &Volume->DeviceName->String;
        // Only this volume's mount point of the letter goes: another device may hold the letter by now.
        status = DeleteMountPoints(mountName, deviceName, nullptr, 0, FALSE);
        // When the request by name and device is refused with STATUS_INVALID_PARAMETER, the link
        // is deleted here only if this device holds the letter. The mount points are then asked
        // for again by the volume's unique id.
        if (status == STATUS_INVALID_PARAMETER) {
            BOOLEAN ours = FALSE;
            if (NT_SUCCESS(CheckGlobalLetterHolder(mountName, deviceName, &ours)) && ours)
                IoDeleteSymbolicLink(&Volume->LinkName->String);
            status = DeleteMountPoints(mountName, deviceName, Volume->UniqueId, VOLUME_UNIQUE_ID_LENGTH, FALSE);
        }
        status = AbsentIsDone(status);
    }
    // On failure, the MountedDevices values are not touched.
    if (!NT_SUCCESS(status)) return status;
    // Every volume given this letter has this id: while another device holds the letter, its values stay.
    BOOLEAN ours = FALSE;
    // The values are deleted only when CheckGlobalLetterHolder succeeds, that is, when nobody or
    // this device holds the letter. On STATUS_OBJECT_NAME_COLLISION they stay, and the success of
    // the link removal is returned.
    if (Volume->MountName && Volume->DeviceName &&
        NT_SUCCESS(CheckGlobalLetterHolder(&Volume->MountName->String, &Volume->DeviceName->String, &ours))) {
        status = DeleteMountedDevicesValuesOf(Volume->UniqueId, VOLUME_UNIQUE_ID_LENGTH);
    }
    return status;
}

NTSTATUS ReleaseVolumeLetters(VolumeObject* Volume, ULONG Partition, BOOLEAN TakeLock) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    LetterLock lock(Volume);
    // A volume without letters succeeds without a letters-changed event.
    if (!VolumeHasFlags(Volume, VOLUME_FLAG_LINKED)) return STATUS_SUCCESS;
    NTSTATUS status = VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE) ? ReleaseDiskLetters(Volume, Partition)
                                                                    : RemoveVolumeLetters(Volume);
    if (!NT_SUCCESS(status)) return status;
    // The state is cleared only after a successful removal, so a failure leaves VOLUME_FLAG_LINKED
    // set for another try.
    ClearVolumeLetterState(Volume, TakeLock);
    return STATUS_SUCCESS;
}

NTSTATUS StripSystemLetters(VolumeObject* Volume) {
    PAGED_CODE();
    // Only disk-mode volumes have partition letters from the system.
    if (!Volume || !VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) return STATUS_INVALID_PARAMETER;
    LetterLock lock(Volume);
    NTSTATUS status = ForEachDiskVolume(Volume, DeleteLetterCallback, 0);
    if (NT_SUCCESS(status)) ClearVolumeLetterState(Volume, TRUE);
    return status;
}

NTSTATUS ReapplyVolumeLetters(VolumeObject* Volume) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    LetterLock lock(Volume);
    WCHAR letter = RtlUpcaseUnicodeChar(Volume->DriveLetter);
    UCHAR count = Volume->AdditionalLetterCount;
    // The recorded letters are copied under the lock. The count is checked before the loop, which
    // keeps the loop inside this array.
    USHORT additional[VOLUME_MAX_ADDITIONAL_LETTERS];
    if (!IsUpperLetter(letter) || count > VOLUME_MAX_ADDITIONAL_LETTERS) return STATUS_OBJECT_NAME_INVALID;
    for (UCHAR i = 0; i < count; i++) {
        additional[i] = Volume->AdditionalLetters[i];
        if (!IsLetter(additional[i])) return STATUS_OBJECT_NAME_INVALID;
    }
    // The volume is republished with its recorded session and logon, as a kernel-mode request.
    if (!VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) {
        LUID logon = LogonIdLuid(Volume->LogonId);
        return PublishVolume(Volume, letter, Volume->SessionLocal, Volume->SessionId, &logon, KernelMode);
    }
    // The walk is the same as in AssignDiskLetters, but no VOLUME_FLAG_LINKED check comes first.
    DiskLetterWalk walk{letter, additional, static_cast<ULONG>(count) + 1, 0};
    NTSTATUS status = ForEachDiskVolume(Volume, AssignLetterCallback, reinterpret_cast<ULONG_PTR>(&walk));
    if (!NT_SUCCESS(status)) return status;
    return SetVolumeLetterInfo(Volume, letter, FALSE, 0, nullptr, nullptr, count, additional, TRUE);
}

BOOLEAN ReleaseLogonLetter(VolumeObject* Volume, ULONGLONG LogonId) {
    PAGED_CODE();
    // The lock is taken before the checks, so the letter state cannot change between the checks
    // and the release. The nested lock in ReleaseVolumeLetters re-enters it.
    LetterLock lock(Volume);
    if (!Volume->SessionLocal || Volume->LogonId != LogonId || !VolumeHasFlags(Volume, VOLUME_FLAG_LINKED))
        return FALSE;
    return NT_SUCCESS(ReleaseVolumeLetters(Volume, MEMV_ALL_PARTITIONS, TRUE));
}

NTSTATUS AssignLetterCallback(VolumeObject* Volume, ULONG_PTR Value, ULONG, ULONG, PDEVICE_OBJECT Device,
                              PCUNICODE_STRING, PCUNICODE_STRING, LONGLONG, LONGLONG) {
    auto* walk = reinterpret_cast<DiskLetterWalk*>(Value);
    if (!walk || !Device) return STATUS_INVALID_PARAMETER;
    // Once every letter has been given, each further partition is either stripped or left as it
    // is.
    if (walk->Remaining == 0) {
        // Partitions beyond the letters asked for lose the letter the system gave them, when so asked.
        return VolumeHasFlags(Volume, VOLUME_FLAG_STRIP_EXTRA_LETTERS) ? StripDeviceLetter(Device) : STATUS_SUCCESS;
    }
    // Position 0 is the main letter and Position n is additional letter n-1. With R and "ST",
    // positions 0, 1 and 2 give R, S and T.
    WCHAR letter = walk->Position == 0 ? walk->MainLetter : walk->AdditionalLetters[walk->Position - 1];
    NTSTATUS status = AssignPartitionLetter(Device, letter);
    // The walk does not advance on failure.
    if (!NT_SUCCESS(status)) return status;
    walk->Position++;
    walk->Remaining--;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteLetterCallback(VolumeObject*, ULONG_PTR, ULONG, ULONG, PDEVICE_OBJECT Device, PCUNICODE_STRING,
                              PCUNICODE_STRING, LONGLONG, LONGLONG) {
    // Every partition visited loses its letter, and Value is not used.
    return StripDeviceLetter(Device);
}
