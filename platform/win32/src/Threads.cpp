// Threads, waits and user APCs over NtCreateThreadEx, NtQueueApcThread, NtDelayExecution and
// NtWaitForSingleObject; the current process and its session.
#include "Win32Internal.h"

#include <ntddk.h>

#define CREATE_SUSPENDED 0x00000004

namespace {

// A relative timeout in 100 ns units; INFINITE is no timeout (nullptr).
PLARGE_INTEGER Timeout(DWORD milliseconds, LARGE_INTEGER* storage) {
    if (milliseconds == INFINITE) return nullptr;
    storage->QuadPart = -(LONGLONG)milliseconds * 10000;
    return storage;
}

DWORD WaitResult(NTSTATUS status) {
    if (status == STATUS_USER_APC) return WAIT_IO_COMPLETION;
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    if (status == STATUS_ABANDONED_WAIT_0) return WAIT_ABANDONED;
    if (NT_SUCCESS(status)) return (DWORD)status; // WAIT_OBJECT_0 + n
    win32::FailWith(status);
    return WAIT_FAILED;
}

// User APCs queued by QueueUserAPC: the routine and its one argument travel in the APC's arguments.
VOID RunQueuedApc(PVOID routine, PVOID data, PVOID) { reinterpret_cast<PAPCFUNC>(routine)((ULONG_PTR)data); }

} // namespace

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                                      LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    // Suspended starts are not offered; the stack size is the host's.
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = NtCreateThreadEx(&handle, THREAD_ALL_ACCESS, nullptr, NtCurrentProcess(), lpStartAddress,
                                       lpParameter, 0, 0, 0, 0, nullptr);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = 0; // thread ids are not reported
    return handle;
}

extern "C" DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    if (!pfnAPC) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    NTSTATUS status = NtQueueApcThread(hThread, RunQueuedApc, reinterpret_cast<PVOID>(pfnAPC), (PVOID)dwData, nullptr);
    return NT_SUCCESS(status) ? 1 : win32::FailWith(status);
}

extern "C" DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    LARGE_INTEGER interval;
    // Without a timeout the wait lasts as long as the clock can count.
    if (!Timeout(dwMilliseconds, &interval)) interval.QuadPart = -0x7FFFFFFFFFFFFFFFLL;
    NTSTATUS status = NtDelayExecution(bAlertable ? TRUE : FALSE, &interval);
    return status == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

extern "C" VOID WINAPI Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

extern "C" DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    LARGE_INTEGER storage;
    return WaitResult(NtWaitForSingleObject(hHandle, bAlertable ? TRUE : FALSE, Timeout(dwMilliseconds, &storage)));
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

extern "C" HANDLE WINAPI GetCurrentProcess(VOID) { return NtCurrentProcess(); }
extern "C" HANDLE WINAPI GetCurrentThread(VOID) { return NtCurrentThread(); }

extern "C" DWORD WINAPI GetCurrentProcessId(VOID) {
    PROCESS_BASIC_INFORMATION info{};
    if (!NT_SUCCESS(
            NtQueryInformationProcess(NtCurrentProcess(), ProcessBasicInformation, &info, sizeof(info), nullptr)))
        return 0;
    return (DWORD)info.UniqueProcessId;
}

// The session of the calling process, from its token; other processes are not asked about.
extern "C" BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (!pSessionId) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (dwProcessId != GetCurrentProcessId()) return win32::FailWithError(ERROR_ACCESS_DENIED);
    HANDLE token = nullptr;
    if (!OpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    DWORD session = 0, length = 0;
    BOOL ok = GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &length);
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!ok) return win32::FailWithError(error);
    *pSessionId = session;
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    PROCESS_BASIC_INFORMATION info{};
    NTSTATUS status = NtQueryInformationProcess(hProcess, ProcessBasicInformation, &info, sizeof(info), nullptr);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    if (!lpExitCode) return win32::FailWithError(ERROR_NOACCESS);
    *lpExitCode = (DWORD)info.ExitStatus;
    return TRUE;
}
