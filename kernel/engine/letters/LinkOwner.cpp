// The owner rule of private letters.
#include "LinkOwner.h"

#include "CallerSid.h"
#include "LibraryState.h"

NTSTATUS CheckLinkOwner(VolumeObject* Volume, BOOLEAN SessionLocal, KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    if (!Volume) return STATUS_INVALID_PARAMETER;
    // A linked volume is refused before any token work, so a second letter never replaces the one
    // it already has.
    if (VolumeHasFlags(Volume, VOLUME_FLAG_LINKED)) return STATUS_TOO_MANY_LINKS;
    if (!SessionLocal) return STATUS_SUCCESS;
    PSID user = nullptr;
    NTSTATUS status = QueryCallerSid(&user);
    if (!NT_SUCCESS(status)) return status;
    if (!RtlValidSid(user)) {
        PoolFreeRoutine(&user);
        return STATUS_INVALID_SID;
    }
    // DriveLetter 0 means the volume has had no letter yet. Each of the first three terms skips
    // the owner comparison; otherwise a recorded OwnerSid must equal the caller's SID.
    BOOLEAN allowed = !Volume->SessionLocal || Volume->DriveLetter == 0 || RequestorMode == KernelMode ||
                      (Volume->OwnerSid && RtlEqualSid(user, Volume->OwnerSid));
    if (!allowed) {
        PoolFreeRoutine(&user);
        return STATUS_ACCESS_DENIED;
    }
    // On every success the previous owner is freed and the caller's SID takes its place, even when
    // the two are equal.
    if (Volume->OwnerSid) PoolFreeRoutine(&Volume->OwnerSid);
    Volume->OwnerSid = user; // a pool copy of its own
    return STATUS_SUCCESS;
}
