// GetVersionExW: the version a program's process was started with, which Windows keeps in user mode; the
// machine's programs all see 10.0 (build 19045) unless a test reports another to try older systems' paths.
#include "Win32Internal.h"

#include <win32sim/Win32Controls.h>

#include <atomic>

namespace {
std::atomic<DWORD> g_Major{10}, g_Minor{0}, g_Build{19045};
} // namespace

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (!lpVersionInformation || (lpVersionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOW) &&
                                  lpVersionInformation->dwOSVersionInfoSize != sizeof(RTL_OSVERSIONINFOEXW))) {
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    }
    lpVersionInformation->dwMajorVersion = g_Major;
    lpVersionInformation->dwMinorVersion = g_Minor;
    lpVersionInformation->dwBuildNumber = g_Build;
    lpVersionInformation->dwPlatformId = 2;
    lpVersionInformation->szCSDVersion[0] = 0;
    return TRUE;
}

namespace win32sim {

void SetReportedVersion(DWORD major, DWORD minor, DWORD build) {
    g_Major = major;
    g_Minor = minor;
    g_Build = build;
}

} // namespace win32sim
