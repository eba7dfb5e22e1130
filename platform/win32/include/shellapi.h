// shell32's ShellExecuteExW. A program of the machine on one of its drives is started; the machine runs no
// Windows programs and has no viewers, so every other execution (documents, folders, addresses, programs it
// does not hold) is recorded for tests to read (win32sim::ShellExecutions) and answered as Windows answers,
// or as a test chose.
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
#define SE_ERR_NOASSOC 31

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
// A file on a drive of the machine (an absolute path, or one relative to lpDirectory) that is a program of
// the machine runs as the calling user with the caller's elevation, its command line the quoted path and
// lpParameters, its current folder lpDirectory; the verb is the default, "open" or "runas" (which needs a
// caller that is elevated already: the machine cannot ask for consent, so it reads as refused). Success:
// hInstApp above 32, and with SEE_MASK_NOCLOSEPROCESS hProcess is the new process's handle for the caller
// to wait on and close (else NULL). Other files: recorded; a missing one fails with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND unless a test answers. Failure: FALSE, the reason as the thread's last error and
// hInstApp an SE_ERR_ value (ERROR_BAD_FORMAT for a file that is no program of the machine).
SHSTDAPI_(BOOL) ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);
