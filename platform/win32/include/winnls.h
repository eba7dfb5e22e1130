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

// One fact of a locale as text: LOCALE_ILANGUAGE (the language id, 4 hex digits) or LOCALE_IFIRSTDAYOFWEEK
// (one digit, 0 = Monday to 6 = Sunday). The user's default locale answers the user's own choice of the
// first day, the "iFirstDayOfWeek" value of HKEY_CURRENT_USER "Control Panel\International", unless
// LOCALE_NOUSEROVERRIDE is given. A locale the machine does not know is ERROR_INVALID_PARAMETER, another
// fact ERROR_INVALID_FLAGS. A size of 0 asks for the size needed with the terminator; a smaller buffer
// fails with ERROR_INSUFFICIENT_BUFFER. The answer is the number of characters written with the terminator.
#define LOCALE_NOUSEROVERRIDE 0x80000000
#define LOCALE_ILANGUAGE 0x00000001
#define LOCALE_IFIRSTDAYOFWEEK 0x0000100C
typedef DWORD LCTYPE;
WINBASEAPI int WINAPI GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
// The same in the ANSI code page; sizes count bytes.
WINBASEAPI int WINAPI GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);

// Code pages. The machine's ANSI code page is Windows-1252 (nt/nls.h), for CP_ACP and CP_THREAD_ACP alike;
// CP_UTF8 is offered too, any other code page is refused (ERROR_INVALID_PARAMETER). A count of -1 takes the
// text up to and with its NUL; an output size of 0 asks for the size needed; a buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER. Characters the ANSI code page lacks become the default character ('?' unless
// one is given) and set *lpUsedDefaultChar; ill-formed UTF-8 becomes U+FFFD. No flags are offered but 0.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
WINBASEAPI UINT WINAPI GetACP(VOID);
WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar);
WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar);
