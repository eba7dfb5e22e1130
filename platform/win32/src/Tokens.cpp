// Access tokens over NtOpenProcessTokenEx, NtOpenThreadTokenEx, NtQueryInformationToken and
// NtAdjustPrivilegesToken, and the names of privileges.
#include "Win32Internal.h"

#include <ntstatus.h>

namespace {

// Maps a privilege name to the LowPart of its LUID; the HighPart of every answer is 0.
struct PrivilegeName {
    const char16_t* Name;
    ULONG Value;
};

// A name missing from this table fails with ERROR_NO_SUCH_PRIVILEGE.
const PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},
    {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},
    {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},
    {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},
    {u"SeSystemtimePrivilege", 12},
    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},
    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},
    {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},
    {u"SeManageVolumePrivilege", 28},
};

// Folds only A to Z, so letters outside ASCII must match exactly.
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? (char16_t)(c - u'A' + u'a') : c; }

// Privilege names compare without regard to case.
bool SameName(const char16_t* a, const char16_t* b) {
    for (; *a && *b; a++, b++) {
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    }
    // Equal only when both strings end together, so "SeDebug" does not match "SeDebugPrivilege".
    return *a == *b;
}

} // namespace

extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    // Handle attributes are 0; on failure FailWith turns the NT status into the last error.
    NTSTATUS status = NtOpenProcessTokenEx(ProcessHandle, DesiredAccess, 0, TokenHandle);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
    // OpenAsSelf is folded to TRUE or FALSE because any nonzero BOOL counts as true.
    NTSTATUS status = NtOpenThreadTokenEx(ThreadHandle, DesiredAccess, OpenAsSelf ? TRUE : FALSE, 0, TokenHandle);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    // Checked first because the needed size is written back whether or not the query succeeds, so
    // a call with too small a buffer still reports the size a second call needs.
    if (!ReturnLength) return win32::FailWithError(ERROR_NOACCESS);
    ULONG needed = 0;
    NTSTATUS status =
        NtQueryInformationToken(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength, &needed);
    *ReturnLength = needed;
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                             DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    // The needed size is asked for only when PreviousState is given, and ReturnLength is written
    // only then.
    ULONG needed = 0;
    NTSTATUS status = NtAdjustPrivilegesToken(TokenHandle, DisableAllPrivileges ? TRUE : FALSE, NewState, BufferLength,
                                              PreviousState, PreviousState ? &needed : nullptr);
    if (ReturnLength && PreviousState) *ReturnLength = needed;
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    // A success that left privileges out says so in the last error only.
    SetLastError(status == STATUS_NOT_ALL_ASSIGNED ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    // Only this machine's privileges are known: other machines are not reachable from it.
    if (lpSystemName && *lpSystemName) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (!lpName || !lpLuid) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // Linear search in which the first name equal without regard to ASCII case gives the LUID;
    // "sedebugprivilege" matches the SeDebugPrivilege entry.
    for (const auto& privilege : kPrivileges) {
        if (SameName(privilege.Name, lpName)) {
            *lpLuid = LUID{privilege.Value, 0};
            return TRUE;
        }
    }
    // Also the answer for an empty name, which matches no entry.
    return win32::FailWithError(ERROR_NO_SUCH_PRIVILEGE);
}
