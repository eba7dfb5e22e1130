// The caller checks of the volume requests and the stored-disk requests.
#include "CallerCheck.h"

#include "CallerSid.h"
#include "LibraryState.h"

namespace {

// S-1-5-7.
const SID kAnonymousSid = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_ANONYMOUS_LOGON_RID}};
// S-1-5-18.
const SID kLocalSystemSid = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};

// The effective token, referenced; NULL for an anonymous impersonation.
PACCESS_TOKEN ReferenceEffectiveToken(BOOLEAN* Impersonating) {
    BOOLEAN copyOnOpen = FALSE, effectiveOnly = FALSE;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    PACCESS_TOKEN token = PsReferenceImpersonationToken(PsGetCurrentThread(), &copyOnOpen, &effectiveOnly, &level);
    if (token) {
        *Impersonating = TRUE;
        if (level == SecurityAnonymous) {
            PsDereferenceImpersonationToken(token);
            return nullptr;
        }
        return token;
    }
    *Impersonating = FALSE;
    return PsReferencePrimaryToken(PsGetCurrentProcess());
}

BOOLEAN TokenIsAdministratorOrSystem() {
    BOOLEAN impersonating = FALSE;
    PACCESS_TOKEN token = ReferenceEffectiveToken(&impersonating);
    if (!token) return FALSE;
    BOOLEAN admin = SeTokenIsAdmin(token);
    if (impersonating) {
        PsDereferenceImpersonationToken(token);
    } else {
        PsDereferencePrimaryToken(token);
    }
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
    if (RequestorMode == KernelMode) return TRUE;
    return TokenIsAdministratorOrSystem();
}

BOOLEAN CallerIsIdentified(KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    if (RequestorMode == KernelMode) return TRUE;
    BOOLEAN impersonating = FALSE;
    PACCESS_TOKEN token = ReferenceEffectiveToken(&impersonating);
    if (!token) return FALSE;
    if (impersonating) {
        PsDereferenceImpersonationToken(token);
    } else {
        PsDereferencePrimaryToken(token);
    }
    PSID user = nullptr;
    if (!NT_SUCCESS(QueryCallerSid(&user))) return FALSE;
    BOOLEAN anonymous = RtlEqualSid(user, const_cast<SID*>(&kAnonymousSid));
    PoolFreeRoutine(&user);
    return !anonymous;
}

NTSTATUS CheckVolumeCaller(PSID CreatorSid, KPROCESSOR_MODE RequestorMode) {
    PAGED_CODE();
    if (CallerIsAdministrator(RequestorMode)) return STATUS_SUCCESS;
    if (!CreatorSid) return STATUS_ACCESS_DENIED;
    PSID user = nullptr;
    if (!NT_SUCCESS(QueryCallerSid(&user))) return STATUS_ACCESS_DENIED;
    BOOLEAN creator = RtlEqualSid(user, CreatorSid);
    PoolFreeRoutine(&user);
    return creator ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}
