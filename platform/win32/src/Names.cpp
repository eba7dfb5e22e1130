// GetUserNameW and GetComputerNameW: the calling thread's user as the machine's accounts name it, and the
// computer's name from the machine's registry, each with Windows' size rules.
#include "UserProfile.h"

#include <sysinfoapi.h>

#include <algorithm>

// *pcbBuffer counts WCHARs and always includes the terminator: a 5-character name needs 6, and 6
// is stored both on success and on a null or too-small buffer.
extern "C" BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    if (!pcbBuffer) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    win32::UserAccount user;
    if (DWORD error = win32::UserOfToken(nullptr, &user); error != ERROR_SUCCESS) return win32::FailWithError(error);
    DWORD needed = (DWORD)user.Name.size() + 1;
    if (!lpBuffer || *pcbBuffer < needed) {
        *pcbBuffer = needed;
        return win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(user.Name.begin(), user.Name.end(), lpBuffer);
    lpBuffer[user.Name.size()] = 0;
    *pcbBuffer = needed;
    return TRUE;
}

// Unlike GetUserNameW, success stores the length without the terminator, while too small a buffer
// stores it with the terminator and fails with ERROR_BUFFER_OVERFLOW: a 7-character name fails
// with *nSize 7, setting 8, then succeeds with 8, setting 7. A missing registry value gives
// ERROR_FILE_NOT_FOUND.
extern "C" BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    if (!nSize) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string name;
    if (!win32::ReadRegistryText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                 u"ComputerName", &name)) {
        return win32::FailWithError(ERROR_FILE_NOT_FOUND);
    }
    if (!lpBuffer || *nSize < name.size() + 1) {
        *nSize = (DWORD)name.size() + 1;
        return win32::FailWithError(ERROR_BUFFER_OVERFLOW);
    }
    std::copy(name.begin(), name.end(), lpBuffer);
    lpBuffer[name.size()] = 0;
    *nSize = (DWORD)name.size();
    return TRUE;
}
