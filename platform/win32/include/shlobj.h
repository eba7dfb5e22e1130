// shell32's special folders. The machine's Windows lies on C:, each user's profile is C:\Users\NAME (the
// machine's own account's C:\Windows\system32\config\systemprofile).
#pragma once

#include "windef.h"
#include "winerror.h"

#define CSIDL_APPDATA 0x001A        // <profile>\AppData\Roaming
#define CSIDL_LOCAL_APPDATA 0x001C  // <profile>\AppData\Local
#define CSIDL_COMMON_APPDATA 0x0023 // C:\ProgramData
#define CSIDL_WINDOWS 0x0024        // C:\Windows
#define CSIDL_SYSTEM 0x0025         // C:\Windows\System32
#define CSIDL_PROFILE 0x0028        // <profile>
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// The folder of the CSIDL into pszPath (MAX_PATH characters), without a trailing backslash, for the
// calling user (a null token), the user of a token, or the default user ((HANDLE)-1). With
// CSIDL_FLAG_CREATE the folder and its missing parents are made; without it or CSIDL_FLAG_DONT_VERIFY a
// missing folder is E_FAIL. An unknown CSIDL or a null pszPath is E_INVALIDARG; a failed creation is the
// HRESULT of its Win32 error.
WINBASEAPI HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
