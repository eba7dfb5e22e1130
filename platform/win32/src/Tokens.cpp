// Access tokens over NtOpenProcessTokenEx, NtOpenThreadTokenEx and NtQueryInformationToken.
#include "Win32Internal.h"

extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    NTSTATUS status = NtOpenProcessTokenEx(ProcessHandle, DesiredAccess, 0, TokenHandle);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
    NTSTATUS status = NtOpenThreadTokenEx(ThreadHandle, DesiredAccess, OpenAsSelf ? TRUE : FALSE, 0, TokenHandle);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    if (!ReturnLength) return win32::FailWithError(ERROR_NOACCESS);
    ULONG needed = 0;
    NTSTATUS status =
        NtQueryInformationToken(TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength, &needed);
    *ReturnLength = needed;
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}
