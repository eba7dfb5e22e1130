// kernel32's environment of the process. A process of the machine has the environment Windows gives a
// logon: ALLUSERSPROFILE, ProgramData, PUBLIC, SystemDrive, SystemRoot and COMPUTERNAME, the system's
// variables of HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Control\Session Manager\Environment", then
// the user's: USERNAME, USERDOMAIN, USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA and LOCALAPPDATA, and the
// variables of HKEY_CURRENT_USER "Environment" (a user's Path follows the system's). REG_EXPAND_SZ values
// are expanded against the variables before them. The environment is read at each call: programs of the
// machine do not change theirs.
#pragma once

#include "windef.h"

// %NAME% (any case) becomes the variable's value; a name that is no variable, and a '%' without its
// partner, stay as they are. Answers the size of the result with its terminator; when nSize is smaller,
// nothing is written (the call answers the size needed).
WINBASEAPI DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
// The value's length without the terminator, or the size needed with it when nSize is too small;
// 0 with ERROR_ENVVAR_NOT_FOUND for no such variable.
WINBASEAPI DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
