// IOCTL_MEMV_UNMOUNT: takes a volume offline, at once or, while it has letter links, once they are gone.
#include "RequestHandlers.h"

#include "OwnedUnicodeString.h"
#include "RequestVolume.h"
#include "VolumeControl.h"
#include "VolumeLifecycle.h"

namespace {

constexpr ULONG kLockAttempts = 10;
constexpr LONGLONG kLockRetryDelay = -500 * 10000LL; // 500 ms, relative

BOOLEAN HasPagingFile(VolumeObject* Volume) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    BOOLEAN paging = Volume->PagingFileCount != 0;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return paging;
}

// Whether the file system on the volume can be locked, that is no file is open on it: the lock is taken
// and at once released by closing its handle. A few attempts give closing files time to go.
NTSTATUS LockVolumeCallback(VolumeObject*, ULONG_PTR, ULONG, ULONG, PDEVICE_OBJECT, PCUNICODE_STRING NtName,
                            PCUNICODE_STRING, LONGLONG, LONGLONG) {
    return SendFsControl(NtName, FSCTL_LOCK_VOLUME, nullptr, 0);
}

// One attempt: the volume device's file system, or that of every partition of a bus disk.
NTSTATUS TryVolumeLock(VolumeObject* Volume) {
    if (VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE)) return ForEachDiskVolume(Volume, LockVolumeCallback, 0);
    return SendFsControl(&Volume->DeviceName->String, FSCTL_LOCK_VOLUME, nullptr, 0);
}

NTSTATUS TestVolumeLock(VolumeObject* Volume) {
    BOOLEAN diskMode = VolumeHasFlags(Volume, VOLUME_FLAG_DISK_MODE);
    if (diskMode ? !Volume->Device : !Volume->DeviceName) return STATUS_SUCCESS;
    for (ULONG attempt = 1;; attempt++) {
        if (NT_SUCCESS(TryVolumeLock(Volume))) return STATUS_SUCCESS;
        if (attempt == kLockAttempts) return STATUS_INVALID_DEVICE_STATE;
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            LARGE_INTEGER delay;
            delay.QuadPart = kLockRetryDelay;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    }
}

// Under the spin lock: a volume carrying a paging file stays; otherwise it is no longer online. Linked
// tells whether its letters must go first; then Force and Wipe are left for the removal of the links, in
// the same step, so whoever sees the volume offline sees them too. A volume already offline belongs to the
// unmount that took it there (under way, waiting for its links, or done): a plain second one is refused,
// as it could bring the volume back online when it fails; a forced one goes on with the volume offline
// (WasOnline false), so that files still open on it are cut off.
NTSTATUS AcceptUnmount(VolumeObject* Volume, BOOLEAN Force, BOOLEAN Wipe, BOOLEAN* Linked, BOOLEAN* WasOnline) {
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    *WasOnline = VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE);
    if (Volume->PagingFileCount != 0 || (!*WasOnline && !Force)) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        ClearVolumeFlags(Volume, VOLUME_FLAG_ONLINE);
        *Linked = VolumeHasFlags(Volume, VOLUME_FLAG_LINKED);
        if (*Linked) {
            Volume->PendingForce = Force ? 1 : 0;
            if (Wipe) Volume->PendingWipe = 1; // a wipe once asked for stays
        }
    }
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return status;
}

NTSTATUS Unmount(VolumeObject* Volume, BOOLEAN Force, BOOLEAN Wipe) {
    // A paging file refuses at once, before any lock attempt waits.
    if (HasPagingFile(Volume)) return STATUS_INVALID_DEVICE_STATE;
    if (!Force) {
        NTSTATUS status = TestVolumeLock(Volume);
        if (!NT_SUCCESS(status)) return status;
    }
    BOOLEAN linked = FALSE, wasOnline = FALSE;
    // Under the letter mutex, so that a letter being given meanwhile is either in force (and its removal
    // carries the unmount out) or refused (the volume is no longer online).
    KeWaitForSingleObject(&Volume->LetterMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = AcceptUnmount(Volume, Force, Wipe, &linked, &wasOnline);
    KeReleaseMutex(&Volume->LetterMutex, FALSE);
    if (!NT_SUCCESS(status)) return status;
    // With links, their removal carries the unmount out, as forced as it was asked for.
    if (linked) return STATUS_SUCCESS;
    // A volume that could not be taken offline is still in use. The command mutex (which the removal takes
    // again, as its owner may) spans the removal and the restore, so no other removal runs between them and
    // is undone by the restore.
    KeWaitForSingleObject(&Volume->CommandMutex, Executive, KernelMode, FALSE, nullptr);
    status = RequestVolumeRemoval(Volume, Force, Wipe);
    if (!NT_SUCCESS(status) && wasOnline) SetVolumeFlags(Volume, VOLUME_FLAG_ONLINE);
    KeReleaseMutex(&Volume->CommandMutex, FALSE);
    return status;
}

} // namespace

NTSTATUS HandleUnmount(ControlRequest* Request) {
    UnmountRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, in.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    status = Unmount(volume, in.Force != 0, in.Wipe != 0);
    DereferenceVolume(volume);
    return status;
}
