// Logon ids of threads.
#include "ThreadLogon.h"

#include "TaggedReference.h"

NTSTATUS QueryThreadLogonIdAtLevel(PETHREAD Thread, SECURITY_IMPERSONATION_LEVEL MinimumLevel, PLUID LogonId) {
    if (!Thread || !LogonId) return STATUS_INVALID_PARAMETER;
    HANDLE thread;
    // A kernel handle: access is not checked for kernel callers.
    NTSTATUS status =
        ObOpenObjectByPointer(Thread, OBJ_KERNEL_HANDLE, nullptr, 0x20008, *PsThreadType, KernelMode, &thread);
    if (!NT_SUCCESS(status)) return status;
    HANDLE tokenHandle;
    status = ZwOpenThreadTokenEx(thread, TOKEN_READ, FALSE, OBJ_KERNEL_HANDLE, &tokenHandle);
    if (NT_SUCCESS(status)) {
        PVOID token = nullptr;
        status =
            ReferenceObjectByHandleTagged(tokenHandle, TOKEN_QUERY, *SeTokenObjectType, KernelMode, &token, nullptr);
        if (NT_SUCCESS(status)) {
            TOKEN_STATISTICS statistics{};
            ULONG returned = 0;
            if (MinimumLevel > SecurityAnonymous &&
                NT_SUCCESS(ZwQueryInformationToken(tokenHandle, TokenStatistics, &statistics, sizeof(statistics),
                                                   &returned)) &&
                statistics.ImpersonationLevel < MinimumLevel) {
                status = STATUS_NO_TOKEN;
            } else {
                status = SeQueryAuthenticationIdToken(token, LogonId);
            }
            DereferenceObjectTagged(token);
        }
        ZwClose(tokenHandle);
    }
    ZwClose(thread);
    return status;
}

NTSTATUS QueryThreadLogonId(PETHREAD Thread, PLUID LogonId) {
    return QueryThreadLogonIdAtLevel(Thread, SecurityAnonymous, LogonId);
}
