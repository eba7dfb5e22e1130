// ShellExecuteExW: the machine runs no Windows programs, so each execution is recorded for tests to read
// and answered as the test chose (the program started, by default).
#include "Win32Internal.h"

#include <shellapi.h>
#include <win32sim/Win32Controls.h>

#include <mutex>

namespace {

std::mutex g_ShellLock;
std::vector<win32sim::ShellExecution> g_Executions;
std::function<DWORD(const win32sim::ShellExecution&)> g_ShellResult;

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// The shell's SE_ERR_ value for a failure's Win32 code: the not-found kinds keep theirs, and a refusal
// (an elevation the user declined included) reads as access denied.
INT_PTR ShellErrorOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
    case ERROR_NOT_ENOUGH_MEMORY: return SE_ERR_OOM;
    default: return SE_ERR_ACCESSDENIED;
    }
}

} // namespace

extern "C" BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    }
    win32sim::ShellExecution execution{pExecInfo->fMask,
                                       pExecInfo->hwnd,
                                       pExecInfo->lpVerb != nullptr,
                                       Text(pExecInfo->lpVerb),
                                       Text(pExecInfo->lpFile),
                                       Text(pExecInfo->lpParameters),
                                       pExecInfo->lpDirectory != nullptr,
                                       Text(pExecInfo->lpDirectory),
                                       pExecInfo->nShow};
    std::function<DWORD(const win32sim::ShellExecution&)> result;
    {
        std::lock_guard<std::mutex> guard(g_ShellLock);
        g_Executions.push_back(execution);
        result = g_ShellResult;
    }
    // Outside the lock: the answer may itself call the Win32 layer (a test applying reg.exe's change).
    DWORD error = execution.File.empty() ? ERROR_FILE_NOT_FOUND : result ? result(execution) : ERROR_SUCCESS;
    pExecInfo->hProcess = nullptr;
    if (error != ERROR_SUCCESS) {
        pExecInfo->hInstApp = (HINSTANCE)ShellErrorOf(error);
        return win32::FailWithError(error);
    }
    pExecInfo->hInstApp = (HINSTANCE)(INT_PTR)42;
    return TRUE;
}

namespace win32sim {

std::vector<ShellExecution> ShellExecutions() {
    std::lock_guard<std::mutex> guard(g_ShellLock);
    return g_Executions;
}

void ClearShellExecutions() {
    std::lock_guard<std::mutex> guard(g_ShellLock);
    g_Executions.clear();
}

void SetShellExecuteResult(std::function<DWORD(const ShellExecution&)> result) {
    std::lock_guard<std::mutex> guard(g_ShellLock);
    g_ShellResult = std::move(result);
}

} // namespace win32sim
