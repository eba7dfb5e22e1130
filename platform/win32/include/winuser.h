// user32: characters, and broadcast messages (recorded; the machine has no windows).
#pragma once

#include "windef.h"

WINUSERAPI LPWSTR WINAPI CharUpperW(LPWSTR lpsz);
WINUSERAPI BOOL WINAPI IsCharAlphaW(WCHAR ch);

// System metrics at the user's display resolution, the "LogPixels" value (REG_DWORD, dots per inch) of
// HKEY_CURRENT_USER "Control Panel\Desktop", else 96: icons of 32 and small icons of 16 pixels at 96,
// scaled with it. An index the machine has no metric for answers 0.
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50
WINUSERAPI int WINAPI GetSystemMetrics(int nIndex);

#define WM_DEVICECHANGE 0x0219

#define BSF_QUERY 0x00000001
#define BSF_IGNORECURRENTTASK 0x00000002
#define BSF_FLUSHDISK 0x00000004
#define BSF_NOHANG 0x00000008
#define BSF_POSTMESSAGE 0x00000010
#define BSF_FORCEIFHUNG 0x00000020
#define BSF_NOTIMEOUTIFNOTHUNG 0x00000040

#define BSM_ALLCOMPONENTS 0x00000000
#define BSM_VXDS 0x00000001
#define BSM_NETDRIVER 0x00000002
#define BSM_INSTALLABLEDRIVERS 0x00000004
#define BSM_APPLICATIONS 0x00000008
#define BSM_ALLDESKTOPS 0x00000010

WINUSERAPI long WINAPI BroadcastSystemMessageW(DWORD flags, LPDWORD lpInfo, UINT Msg, WPARAM wParam, LPARAM lParam);

// Message boxes: the machine has no windows, so each box is recorded for tests to read and answered with
// IDOK.
#define MB_OK 0x00000000L
#define MB_ICONERROR 0x00000010L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
#define IDOK 1
// The answers of boxes with other buttons (the programs' own boxes are drawn by the programs).
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7
WINUSERAPI int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// Ends the session or the machine: EWX_LOGOFF, EWX_SHUTDOWN, EWX_REBOOT or EWX_POWEROFF, with EWX_FORCE to end
// programs without asking them. Ending the machine needs SeShutdownPrivilege enabled in the caller's token
// (else ERROR_PRIVILEGE_NOT_HELD). The call returns once the machine has been asked; it ends afterwards.
#define EWX_LOGOFF 0x00000000
#define EWX_SHUTDOWN 0x00000001
#define EWX_REBOOT 0x00000002
#define EWX_FORCE 0x00000004
#define EWX_POWEROFF 0x00000008
#define EWX_FORCEIFHUNG 0x00000010
WINUSERAPI BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason);
