// shell32's ShellExecuteExW. The machine runs no Windows programs: each execution is recorded for tests to
// read (win32sim::ShellExecutions) and answered as Windows answers for a program that started, unless a
// test chose a failure.
#pragma once

#include "windef.h"
#include "winreg.h"

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_WAITFORINPUTIDLE 0x02000000

// hInstApp after a failure.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8

// Show commands.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#define SW_SHOWDEFAULT 10

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

#define SHSTDAPI_(type) extern "C" type
// Success: hInstApp above 32 and no process handle (the started program is not the machine's to wait
// for). Failure: FALSE, the reason as the thread's last error and hInstApp an SE_ERR_ value.
SHSTDAPI_(BOOL) ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);
