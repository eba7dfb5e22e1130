// The caller's logon for its private letters.
#include "LinkLogon.h"

#include "CallerSid.h"

// The caller's token is referenced once and both the session and the logon are read from it. It is
// dereferenced on every path after a successful reference, whether the queries succeed or fail.
NTSTATUS QueryCallerLinkLogon(PULONG SessionId, PLUID Logon) {
    PAGED_CODE();
    if (!SessionId || !Logon) return STATUS_INVALID_PARAMETER;
    PACCESS_TOKEN token = nullptr;
    BOOLEAN impersonating = FALSE;
    NTSTATUS status = ReferenceCallerToken(&token, &impersonating);
    if (!NT_SUCCESS(status)) return status;
    status = SeQuerySessionIdToken(token, SessionId);
    // The logon is read only when the session query succeeded, so a session failure leaves *Logon
    // as it was.
    if (NT_SUCCESS(status)) status = SeQueryAuthenticationIdToken(token, Logon);
    DereferenceCallerToken(token, impersonating);
    return status;
}
