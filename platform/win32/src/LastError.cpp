// The calling thread's last error, and the helpers that set it from a failed call.
#include "Win32Internal.h"

namespace {
thread_local DWORD t_LastError = ERROR_SUCCESS;
}

extern "C" DWORD WINAPI GetLastError(VOID) { return t_LastError; }
extern "C" VOID WINAPI SetLastError(DWORD dwErrCode) { t_LastError = dwErrCode; }

namespace win32 {

BOOL FailWith(NTSTATUS status) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

BOOL FailWithError(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace win32
