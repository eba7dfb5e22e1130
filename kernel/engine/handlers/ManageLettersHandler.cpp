// IOCTL_MEMV_MANAGE_LETTERS: giving a volume its letters, taking them away (which carries out an unmount
// accepted while the volume had them), and dropping the private letters of a logon session.
#include "RequestHandlers.h"

#include "CallerCheck.h"
#include "LetterState.h"
#include "LinkLogon.h"
#include "LogonLetters.h"
#include "RequestVolume.h"
#include "VolumeLetters.h"
#include "VolumeLifecycle.h"

namespace {

constexpr ULONG kOfflineAttempts = 10;
constexpr LONGLONG kOfflineRetryDelay = -500 * 10000LL; // 500 ms, relative

// The request's additional letters, out of the packed record.
struct RequestLetters {
    USHORT Letters[MEMV_MAX_ADDITIONAL_LETTERS];
    UCHAR Count;
};

RequestLetters AdditionalLettersOf(const LinkRequest& In) {
    RequestLetters letters{};
    letters.Count =
        In.AdditionalLetterCount > MEMV_MAX_ADDITIONAL_LETTERS ? MEMV_MAX_ADDITIONAL_LETTERS : In.AdditionalLetterCount;
    RtlCopyMemory(letters.Letters, reinterpret_cast<const UCHAR*>(&In) + offsetof(LinkRequest, AdditionalLetters),
                  sizeof(letters.Letters));
    return letters;
}

// A private letter belongs to the caller's own logon: the request must name it (0 names none).
NTSTATUS CheckRequestLogon(ULONGLONG Requested, const LUID& Caller) {
    if (Requested == 0) return STATUS_INVALID_PARAMETER;
    return Requested == LogonIdValue(Caller) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

NTSTATUS CreateLinks(const ControlRequest* Request, const LinkRequest& In) {
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, In.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    if (VolumeHasFlags(volume, VOLUME_FLAG_LINKED)) {
        status = STATUS_TOO_MANY_LINKS;
    } else if (!volume->DeviceName && !VolumeHasFlags(volume, VOLUME_FLAG_DISK_MODE)) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        ULONG session = 0;
        LUID logon{};
        status = QueryCallerLinkLogon(&session, &logon);
        if (NT_SUCCESS(status) && In.SessionLocal) status = CheckRequestLogon(In.LogonId, logon);
        RequestLetters letters = AdditionalLettersOf(In);
        if (NT_SUCCESS(status))
            status = AssignVolumeLetters(volume, In.Partition, In.DriveLetter, letters.Letters, letters.Count,
                                         In.SessionLocal != 0, session, &logon, Request->RequestorMode);
    }
    DereferenceVolume(volume);
    return status;
}

// Under the spin lock: an unmount was accepted (not online), nothing holds the volume (no paging file,
// no link); with the Force and Wipe that unmount left.
BOOLEAN UnmountMayProceed(VolumeObject* Volume, BOOLEAN* Force, BOOLEAN* Wipe) {
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    BOOLEAN proceed = Volume->PagingFileCount == 0 && !VolumeHasFlags(Volume, VOLUME_FLAG_ONLINE | VOLUME_FLAG_LINKED);
    *Force = Volume->PendingForce;
    *Wipe = Volume->PendingWipe;
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    return proceed;
}

// The unmount accepted while the volume had letters. A plain one can meet a file opened since: the offline
// then puts the volume back online, and it is tried again for a while, as the unmount tries the lock. When
// it still fails, the unmount is withdrawn (the volume stays online, without letters) and the failure is
// the request's, so that whoever removed the letters to unmount the volume learns it is still there.
NTSTATUS CarryOutUnmount(VolumeObject* Volume, BOOLEAN Force, BOOLEAN Wipe) {
    KeWaitForSingleObject(&Volume->CommandMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG attempt = 1;; attempt++) {
        status = RequestVolumeRemoval(Volume, Force, Wipe);
        if (NT_SUCCESS(status) || Force || attempt == kOfflineAttempts) break;
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) break;
        LARGE_INTEGER delay;
        delay.QuadPart = kOfflineRetryDelay;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    KeReleaseMutex(&Volume->CommandMutex, FALSE);
    return NT_SUCCESS(status) ? status : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS RemoveLinks(const ControlRequest* Request, const LinkRequest& In) {
    VolumeObject* volume = nullptr;
    NTSTATUS status = ReferenceRequestVolume(Request, In.VolumeHandle, VOLUME_OWNER, &volume);
    if (!NT_SUCCESS(status)) return status;
    // The letter mutex spans the removal and the unmount it carries out: no letter is given in between,
    // and no other unmount is accepted meanwhile.
    KeWaitForSingleObject(&volume->LetterMutex, Executive, KernelMode, FALSE, nullptr);
    if (VolumeHasFlags(volume, VOLUME_FLAG_LINKED) && volume->LinkName)
        status = ReleaseVolumeLetters(volume, In.Partition, TRUE);
    BOOLEAN force = FALSE, wipe = FALSE;
    if (NT_SUCCESS(status) && UnmountMayProceed(volume, &force, &wipe)) status = CarryOutUnmount(volume, force, wipe);
    KeReleaseMutex(&volume->LetterMutex, FALSE);
    DereferenceVolume(volume);
    return status;
}

// Another logon's private letters are an administrator's to drop.
NTSTATUS InvalidateSession(const ControlRequest* Request, const LinkRequest& In) {
    ULONG session = 0;
    LUID logon{};
    NTSTATUS status = QueryCallerLinkLogon(&session, &logon);
    BOOLEAN own = NT_SUCCESS(status) && In.LogonId == LogonIdValue(logon);
    if (!own && !CallerIsAdministrator(Request->RequestorMode)) return STATUS_ACCESS_DENIED;
    DropLogonLetters(LogonIdLuid(In.LogonId));
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HandleManageLetters(ControlRequest* Request) {
    LinkRequest in;
    RtlCopyMemory(&in, Request->SystemBuffer, sizeof(in));
    switch (in.LinkKind) {
    case LINK_KIND_CREATE: return CreateLinks(Request, in);
    case LINK_KIND_REMOVE: return RemoveLinks(Request, in);
    case LINK_KIND_INVALIDATE_SESSION: return InvalidateSession(Request, in);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}
