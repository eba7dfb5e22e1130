// The system version that RtlGetVersion reports; tests may set another.
#include "Kernel.h"

#include <sim/Version.h>

#include <atomic>

namespace {
// Reported until a test calls sim::SetWindowsVersion.
std::atomic<uint32_t> g_Major{10}, g_Minor{0}, g_Build{19045};
std::atomic<bool> g_Fail{false};
} // namespace

extern "C" NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    // The failure switch is checked first, so it wins even over a null or too-short argument.
    if (g_Fail) return STATUS_UNSUCCESSFUL;
    if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) {
        return STATUS_INVALID_PARAMETER;
    }
    lpVersionInformation->dwMajorVersion = g_Major;
    lpVersionInformation->dwMinorVersion = g_Minor;
    lpVersionInformation->dwBuildNumber = g_Build;
    lpVersionInformation->dwPlatformId = 2;
    lpVersionInformation->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

namespace sim {
// Setting a version also clears a failure set by FailVersionQuery.
void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build) {
    g_Major = major;
    g_Minor = minor;
    g_Build = build;
    g_Fail = false;
}
void FailVersionQuery(bool fail) { g_Fail = fail; }
} // namespace sim
