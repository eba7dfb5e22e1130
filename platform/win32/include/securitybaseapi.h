// advapi32 tokens: the calling process's and thread's access tokens and their information.
#pragma once

#include "windef.h"

#include <nt/tokentypes.h>

WINADVAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
WINADVAPI BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
WINADVAPI BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                          LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
// Enables or disables the token's privileges (TOKEN_ADJUST_PRIVILEGES). Success leaves the last error
// ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED when the token lacks a privilege asked for.
WINADVAPI BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                            DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
// The LUID of a privilege by its name ("SeShutdownPrivilege"), on this machine (lpSystemName NULL or empty);
// an unknown name: ERROR_NO_SUCH_PRIVILEGE.
WINADVAPI BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);

#define SE_SHUTDOWN_NAME u"SeShutdownPrivilege"
