// The caller's logon for its private letters.
#include "LinkLogon.h"

NTSTATUS QueryCallerLinkLogon(PULONG SessionId, PLUID Logon) {
    PAGED_CODE();
    if (!SessionId || !Logon) return STATUS_INVALID_PARAMETER;
    BOOLEAN copyOnOpen = FALSE, effectiveOnly = FALSE;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    PACCESS_TOKEN token = PsReferenceImpersonationToken(PsGetCurrentThread(), &copyOnOpen, &effectiveOnly, &level);
    BOOLEAN impersonating = token != nullptr;
    // An identification token cannot act for its user: the primary token decides then.
    if (token && level < SecurityImpersonation) {
        PsDereferenceImpersonationToken(token);
        token = nullptr;
        impersonating = FALSE;
    }
    if (!token) token = PsReferencePrimaryToken(PsGetCurrentProcess());
    if (!token) return STATUS_NO_TOKEN;
    NTSTATUS status = SeQuerySessionIdToken(token, SessionId);
    if (NT_SUCCESS(status)) status = SeQueryAuthenticationIdToken(token, Logon);
    if (impersonating) {
        PsDereferenceImpersonationToken(token);
    } else {
        PsDereferencePrimaryToken(token);
    }
    return status;
}
