// GetSystemDirectoryW and GetWindowsDirectoryW: the machine's Windows folder is C:\Windows (its "\SystemRoot"), so the system
// folder is C:\Windows\System32.
#include "Win32Internal.h"

extern "C" UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    static const char16_t kSystemFolder[] = u"C:\\Windows\\System32";
    const UINT length = (UINT)std::size(kSystemFolder) - 1;
    if (!lpBuffer || uSize <= length) return length + 1;
    std::copy(kSystemFolder, kSystemFolder + length + 1, lpBuffer);
    return length;
}

extern "C" UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    static const char16_t kWindowsFolder[] = u"C:\\Windows";
    const UINT length = (UINT)std::size(kWindowsFolder) - 1;
    if (!lpBuffer || uSize <= length) return length + 1;
    std::copy(kWindowsFolder, kWindowsFolder + length + 1, lpBuffer);
    return length;
}
