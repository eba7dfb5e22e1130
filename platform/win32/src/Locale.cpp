// The user's and the system's default locales, read from the registry at each call, and the locale of each
// thread, which starts as the user's default when the thread first asks for it.
#include "Win32Internal.h"

#include <winnls.h>
#include <winreg.h>

namespace {

constexpr LCID kEnglishUnitedStates = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);

// 0: not chosen yet, the user's default.
thread_local LCID t_ThreadLocale = 0;

// A string value of the key holding `digits` hex digits exactly, as a number; 0 when absent or otherwise.
DWORD HexValue(HKEY root, LPCWSTR subKey, LPCWSTR name, size_t digits) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    WCHAR text[16] = {};
    DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
    LSTATUS error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || type != REG_SZ) return 0;
    size_t length = 0;
    while (length < size / sizeof(WCHAR) && text[length]) length++;
    if (length != digits) return 0;
    DWORD value = 0;
    for (size_t i = 0; i < length; i++) {
        WCHAR c = text[i];
        int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
        if (digit < 0) return 0;
        value = (value << 4) | (DWORD)digit;
    }
    return value;
}

// A locale id this layer accepts: no bits above the sort order, and a language.
bool WellFormed(LCID locale) { return (locale >> 20) == 0 && PRIMARYLANGID(LANGIDFROMLCID(locale)) != LANG_NEUTRAL; }

} // namespace

extern "C" LCID WINAPI GetSystemDefaultLCID(VOID) {
    LCID locale = HexValue(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Locale", u"(Default)", 8);
    return WellFormed(locale) ? locale : kEnglishUnitedStates;
}

extern "C" LCID WINAPI GetUserDefaultLCID(VOID) {
    LCID locale = HexValue(HKEY_CURRENT_USER, u"Control Panel\\International", u"Locale", 8);
    return WellFormed(locale) ? locale : GetSystemDefaultLCID();
}

extern "C" LANGID WINAPI GetSystemDefaultLangID(VOID) { return LANGIDFROMLCID(GetSystemDefaultLCID()); }
extern "C" LANGID WINAPI GetUserDefaultLangID(VOID) { return LANGIDFROMLCID(GetUserDefaultLCID()); }
extern "C" LANGID WINAPI GetUserDefaultUILanguage(VOID) {
    LANGID language =
        (LANGID)HexValue(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default", 4);
    return WellFormed(MAKELCID(language, SORT_DEFAULT)) ? language : LANGIDFROMLCID(kEnglishUnitedStates);
}

extern "C" LCID WINAPI GetThreadLocale(VOID) {
    if (t_ThreadLocale == 0) t_ThreadLocale = GetUserDefaultLCID();
    return t_ThreadLocale;
}

extern "C" BOOL WINAPI SetThreadLocale(LCID Locale) {
    if (Locale == LOCALE_USER_DEFAULT)
        Locale = GetUserDefaultLCID();
    else if (Locale == LOCALE_SYSTEM_DEFAULT)
        Locale = GetSystemDefaultLCID();
    if (!WellFormed(Locale)) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    t_ThreadLocale = Locale;
    return TRUE;
}
