// ExitWindowsEx over NtShutdownSystem. The machine has no sessions to log off and no other programs to ask,
// so EWX_FORCE changes nothing there; what each accepted call gave is recorded for tests to read.
#include "Win32Internal.h"

#include <nt/shutdown.h>
#include <win32sim/Win32Controls.h>

#include <mutex>

namespace {
std::mutex g_ExitLock;
std::vector<win32sim::ExitRequest> g_ExitRequests;
} // namespace

extern "C" BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    SHUTDOWN_ACTION action;
    switch (uFlags & ~(UINT)(EWX_FORCE | EWX_FORCEIFHUNG)) {
    case EWX_SHUTDOWN: action = ShutdownNoReboot; break;
    case EWX_REBOOT: action = ShutdownReboot; break;
    case EWX_POWEROFF:
    case EWX_SHUTDOWN | EWX_POWEROFF: action = ShutdownPowerOff; break;
    case EWX_LOGOFF: return win32::FailWithError(ERROR_CALL_NOT_IMPLEMENTED);
    default: return win32::FailWithError(ERROR_INVALID_PARAMETER);
    }
    NTSTATUS status = NtShutdownSystem(action);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    std::lock_guard<std::mutex> guard(g_ExitLock);
    g_ExitRequests.push_back({uFlags, dwReason});
    return TRUE;
}

namespace win32sim {

std::vector<ExitRequest> ExitRequests() {
    std::lock_guard<std::mutex> guard(g_ExitLock);
    return g_ExitRequests;
}

void ClearExitRequests() {
    std::lock_guard<std::mutex> guard(g_ExitLock);
    g_ExitRequests.clear();
}

} // namespace win32sim
