// The calling user's identity, all of it from one token.
#include "CallerSid.h"

#include "LibraryState.h"
#include "ObjectSecurity.h"

namespace {

constexpr ULONG TAG_TOKEN_INFORMATION = 0x6B745656; // "VVtk"

} // namespace

NTSTATUS ReferenceCallerToken(PACCESS_TOKEN* Token, BOOLEAN* Impersonating) {
    if (!Token || !Impersonating) return STATUS_INVALID_PARAMETER;
    *Token = nullptr;
    *Impersonating = FALSE;
    BOOLEAN copyOnOpen = FALSE, effectiveOnly = FALSE;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    // Returns the thread's impersonation token and its level, or NULL when the thread does not
    // impersonate, in which case the primary token is used.
    PACCESS_TOKEN token = PsReferenceImpersonationToken(PsGetCurrentThread(), &copyOnOpen, &effectiveOnly, &level);
    if (token) {
        // At impersonation or delegation level the thread acts as that user, so this token is the
        // effective one.
        if (level >= SecurityImpersonation) {
            *Token = token;
            *Impersonating = TRUE;
            return STATUS_SUCCESS;
        }
        // An identification-level token is dropped and the primary token used in its place. An
        // anonymous one ends the lookup.
        PsDereferenceImpersonationToken(token);
        if (level == SecurityAnonymous) return STATUS_NO_TOKEN;
    }
    token = PsReferencePrimaryToken(PsGetCurrentProcess());
    if (!token) return STATUS_NO_TOKEN;
    *Token = token;
    return STATUS_SUCCESS;
}

VOID DereferenceCallerToken(PACCESS_TOKEN Token, BOOLEAN Impersonating) {
    if (!Token) return;
    if (Impersonating) {
        PsDereferenceImpersonationToken(Token);
    } else {
        PsDereferencePrimaryToken(Token);
    }
}

NTSTATUS QueryCallerSid(PSID* Sid) {
    PAGED_CODE();
    if (!Sid) return STATUS_INVALID_PARAMETER;
    *Sid = nullptr;
    PACCESS_TOKEN token = nullptr;
    BOOLEAN impersonating = FALSE;
    NTSTATUS status = ReferenceCallerToken(&token, &impersonating);
    if (!NT_SUCCESS(status)) return status;
    HANDLE handle = nullptr;
    // The kernel handle holds its own reference to the token, so the reference taken above is
    // released straight after opening it.
    status =
        ObOpenObjectByPointer(token, OBJ_KERNEL_HANDLE, nullptr, TOKEN_QUERY, *SeTokenObjectType, KernelMode, &handle);
    DereferenceCallerToken(token, impersonating);
    if (!NT_SUCCESS(status)) return status;
    ULONG needed = 0;
    // The first call, with no buffer, only learns the size. It must fail with
    // STATUS_BUFFER_TOO_SMALL and report a nonzero size.
    status = ZwQueryInformationToken(handle, TokenUser, nullptr, 0, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL && needed) {
        PVOID info = PoolAllocateRoutine(needed, TAG_TOKEN_INFORMATION, PagedPool);
        if (!info) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = ZwQueryInformationToken(handle, TokenUser, info, needed, &needed);
            // The SID lies inside the TOKEN_USER block, so it is duplicated before that block is
            // freed.
            if (NT_SUCCESS(status)) status = DuplicateSid(static_cast<PTOKEN_USER>(info)->User.Sid, Sid);
            PoolFreeRoutine(&info);
        }
    } else if (NT_SUCCESS(status)) {
        // A size query that succeeds without a buffer is not a valid answer.
        status = STATUS_INVALID_SID;
    }
    // Closed on every path once the handle has been opened.
    ZwClose(handle);
    return status;
}

NTSTATUS QueryCallerLogon(PULONG SessionId, PULONGLONG LogonId) {
    if (!SessionId || !LogonId) return STATUS_INVALID_PARAMETER;
    PACCESS_TOKEN token = nullptr;
    BOOLEAN impersonating = FALSE;
    NTSTATUS status = ReferenceCallerToken(&token, &impersonating);
    if (!NT_SUCCESS(status)) return status;
    ULONG session = 0;
    LUID logon{};
    // Both values are read while the token is still referenced. Either failure returns without
    // touching the outputs.
    status = SeQuerySessionIdToken(token, &session);
    if (NT_SUCCESS(status)) status = SeQueryAuthenticationIdToken(token, &logon);
    DereferenceCallerToken(token, impersonating);
    if (!NT_SUCCESS(status)) return status;
    *SessionId = session;
    *LogonId = (static_cast<ULONGLONG>(static_cast<ULONG>(logon.HighPart)) << 32) | logon.LowPart;
    return STATUS_SUCCESS;
}
