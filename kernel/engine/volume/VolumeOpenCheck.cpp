// The session and logon test of user-mode opens.
#include "VolumeOpenCheck.h"

NTSTATUS CheckVolumeOpener(const VolumeObject* Volume, PIO_SECURITY_CONTEXT SecurityContext) {
    PACCESS_STATE state = SecurityContext ? SecurityContext->AccessState : nullptr;
    if (!state) return STATUS_INVALID_PARAMETER;
    // An impersonating caller is judged by its client token; the primary token counts only when
    // there is no client token.
    PACCESS_TOKEN token = state->SubjectSecurityContext.ClientToken ? state->SubjectSecurityContext.ClientToken
                                                                    : state->SubjectSecurityContext.PrimaryToken;
    if (!token) return STATUS_INVALID_PARAMETER;
    ULONG sessionId = 0;
    NTSTATUS status = SeQuerySessionIdToken(token, &sessionId);
    if (!NT_SUCCESS(status)) return status;
    LUID logon{};
    status = SeQueryAuthenticationIdToken(token, &logon);
    if (!NT_SUCCESS(status)) return status;
    // HighPart goes in the upper 32 bits through a ULONG cast so a negative value does not
    // sign-extend: HighPart 2 and LowPart 5 give 0x200000005, the form LogonId is compared in.
    ULONGLONG logonId = (static_cast<ULONGLONG>(static_cast<ULONG>(logon.HighPart)) << 32) | logon.LowPart;
    if (sessionId != Volume->SessionId || logonId != Volume->LogonId) return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}
