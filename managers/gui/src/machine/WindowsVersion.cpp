/*
 * Asks GetVersionExW for the major, minor and build numbers; zeros when it fails.
 */
#include "WindowsVersion.h"

#include <windows.h>

TWindowsVersion ReportedWindowsVersion() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version)) return {};
    return {version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber};
}
