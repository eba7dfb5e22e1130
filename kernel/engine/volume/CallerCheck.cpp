// The caller checks of the volume requests and the stored-disk requests.
#include "CallerCheck.h"

#include "CallerSid.h"
#include "LibraryState.h"

namespace {

// S-1-5-7.
const SID kAnonymousSid = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID}};
// S-1-5-18.
const SID kLocalSystemSid = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};

// Two checks, each on a separately referenced token: first membership of Administrators through
// SeTokenIsAdmin, then whether the user SID is SYSTEM's. Failing to get the token or the SID
// answers FALSE.
BOOLEAN TokenIsAdministratorOrSystem() {
    PACCESS_TOKEN token = nullptr;
    BOOLEAN impersonating = FALSE;
    if (!NT_SUCCESS(ReferenceCallerToken(&token, &impersonating))) return FALSE;
    BOOLEAN admin = SeTokenIsAdmin(token);
    DereferenceCallerToken(token, impersonating);
    if (admin) return TRUE;
    PSID user = nullptr;
    if (!NT_SUCCESS(QueryCallerSid(&user))) return FALSE;
    BOOLEAN system = RtlEqualSid(user, const_cast<SID*>(&kLocalSystemSid));
    PoolFreeRoutine(&user);
    return system;
}

} // namespace

BOOLEAN CallerIsAdministrator(KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    // Kernel-mode requestors pass without any token check.
    if (RequestorMode == KernelMode) return TRUE;
    return TokenIsAdministratorOrSystem();
}

BOOLEAN CallerIsIdentified(KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    if (RequestorMode == KernelMode) return TRUE;
    PSID user = nullptr;
    if (!NT_SUCCESS(QueryCallerSid(&user))) return FALSE;
    // Only the anonymous SID is refused; every other user counts as identified.
    BOOLEAN anonymous = RtlEqualSid(user, const_cast<SID*>(&kAnonymousSid));
    PoolFreeRoutine(&user);
    return !anonymous;
}

NTSTATUS CheckVolumeCaller(PSID CreatorSid, KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    // Administrators and SYSTEM pass whoever created the volume. Anyone else must be its creator.
    if (CallerIsAdministrator(RequestorMode)) return STATUS_SUCCESS;
    if (!CreatorSid) return STATUS_ACCESS_DENIED;
    PSID user = nullptr;
    // A caller whose SID cannot be read is denied rather than compared.
    if (!NT_SUCCESS(QueryCallerSid(&user))) return STATUS_ACCESS_DENIED;
    BOOLEAN creator = RtlEqualSid(user, CreatorSid);
    PoolFreeRoutine(&user);
    return creator ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}
