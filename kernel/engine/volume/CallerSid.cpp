// The calling user's SID.
#include "CallerSid.h"

#include "LibraryState.h"
#include "ObjectSecurity.h"

namespace {

constexpr ULONG TAG_TOKEN_INFORMATION = 0x6B745656; // "VVtk"

NTSTATUS OpenCallerToken(PHANDLE Token) {
    NTSTATUS status = ZwOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, OBJ_KERNEL_HANDLE, Token);
    if (status != STATUS_NO_TOKEN) return status;
    return ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, Token);
}

} // namespace

NTSTATUS QueryCallerSid(PSID* Sid) {
    PAGED_CODE();
    if (!Sid) return STATUS_INVALID_PARAMETER;
    *Sid = nullptr;
    HANDLE token = nullptr;
    NTSTATUS status = OpenCallerToken(&token);
    if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_NO_TOKEN : status;
    ULONG needed = 0;
    status = ZwQueryInformationToken(token, TokenUser, nullptr, 0, &needed);
    if (status == STATUS_BUFFER_TOO_SMALL && needed) {
        PVOID info = PoolAllocateRoutine(needed, TAG_TOKEN_INFORMATION, PagedPool);
        if (!info) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = ZwQueryInformationToken(token, TokenUser, info, needed, &needed);
            if (NT_SUCCESS(status)) status = DuplicateSid(static_cast<PTOKEN_USER>(info)->User.Sid, Sid);
            PoolFreeRoutine(&info);
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_INVALID_SID;
    }
    ZwClose(token);
    return status;
}

NTSTATUS QueryCallerLogon(PULONG SessionId, PULONGLONG LogonId) {
    if (!SessionId || !LogonId) return STATUS_INVALID_PARAMETER;
    HANDLE token = nullptr;
    NTSTATUS status = OpenCallerToken(&token);
    if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_NO_TOKEN : status;
    ULONG session = 0;
    TOKEN_STATISTICS statistics{};
    ULONG needed = 0;
    status = ZwQueryInformationToken(token, TokenSessionId, &session, sizeof(session), &needed);
    if (NT_SUCCESS(status))
        status = ZwQueryInformationToken(token, TokenStatistics, &statistics, sizeof(statistics), &needed);
    ZwClose(token);
    if (!NT_SUCCESS(status)) return status;
    *SessionId = session;
    const LUID& logon = statistics.AuthenticationId;
    *LogonId = (static_cast<ULONGLONG>(static_cast<ULONG>(logon.HighPart)) << 32) | logon.LowPart;
    return STATUS_SUCCESS;
}
