// kernel32's locale calls. The user's default locale is the "Locale" value (8 hex digits) of
// HKEY_CURRENT_USER "Control Panel\International"; without it, the system's default, the "(Default)" value
// (8 hex digits) of HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Control\Nls\Locale", or English (United
// States). A thread's locale starts as the user's default and changes for that thread alone.
#pragma once

#include "windef.h"
#include "winnt.h"

WINBASEAPI LCID WINAPI GetThreadLocale(VOID);
// LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT stand for the locales they name; a locale id with bits set
// above its sort order, or with no primary language, is refused (ERROR_INVALID_PARAMETER).
WINBASEAPI BOOL WINAPI SetThreadLocale(LCID Locale);
WINBASEAPI LCID WINAPI GetUserDefaultLCID(VOID);
WINBASEAPI LCID WINAPI GetSystemDefaultLCID(VOID);
WINBASEAPI LANGID WINAPI GetUserDefaultLangID(VOID);
WINBASEAPI LANGID WINAPI GetSystemDefaultLangID(VOID);
// The language of the user interface. The machine keeps no per-user choice of it: the system's install
// language, the "Default" value (4 hex digits) of "SYSTEM\CurrentControlSet\Control\Nls\Language", or
// English (United States).
WINBASEAPI LANGID WINAPI GetUserDefaultUILanguage(VOID);
