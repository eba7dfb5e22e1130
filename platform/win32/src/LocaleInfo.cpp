// GetLocaleInfoW and GetLocaleInfoA: the facts of the locales the machine knows, with the user's own
// choices for the user's default locale.
#include "UserProfile.h"

#include <winnls.h>

#include <algorithm>
#include <vector>

namespace {

constexpr LCID kInvariant = 0x007F;

// The first day of the week (0 = Monday ... 6 = Sunday) of each locale the machine knows, by locale id;
// a locale of a known language but another country takes its language's first entry.
struct LocaleFacts {
    LCID Locale;
    char FirstDay;
};
const LocaleFacts kLocales[] = {
    {0x0409, '6'}, // English (United States)
    {0x0809, '0'}, // English (United Kingdom)
    {0x0407, '0'}, // German (Germany)
    {0x040C, '0'}, // French (France)
    {0x0410, '0'}, // Italian (Italy)
    {0x0C0A, '0'}, // Spanish (Spain)
    {0x0413, '0'}, // Dutch (Netherlands)
    {0x0415, '0'}, // Polish (Poland)
    {0x0405, '0'}, // Czech (Czechia)
    {0x040E, '0'}, // Hungarian (Hungary)
    {0x0419, '0'}, // Russian (Russia)
    {0x0422, '0'}, // Ukrainian (Ukraine)
    {0x041F, '0'}, // Turkish (Turkey)
    {0x041D, '0'}, // Swedish (Sweden)
    {0x0416, '6'}, // Portuguese (Brazil)
    {0x0411, '6'}, // Japanese (Japan)
    {0x0412, '6'}, // Korean (Korea)
    {0x0804, '0'}, // Chinese (Simplified, China)
    {0x0404, '6'}, // Chinese (Traditional, Taiwan)
    {0x040D, '6'}, // Hebrew (Israel)
    {kInvariant, '6'},
};

const LocaleFacts* Known(LCID locale) {
    for (const LocaleFacts& facts : kLocales) {
        if (facts.Locale == locale) return &facts;
    }
    for (const LocaleFacts& facts : kLocales) {
        if (PRIMARYLANGID(facts.Locale) == PRIMARYLANGID(locale) && locale != kInvariant && (locale >> 16) == 0)
            return &facts;
    }
    return nullptr;
}

// The text of one fact; a Win32 error code.
DWORD LocaleText(LCID locale, LCTYPE type, std::u16string* text) {
    bool noOverride = type & LOCALE_NOUSEROVERRIDE;
    type &= ~LOCALE_NOUSEROVERRIDE;
    LCID userDefault = GetUserDefaultLCID();
    bool isUserDefault = locale == LOCALE_USER_DEFAULT || locale == 0 || locale == userDefault;
    if (locale == LOCALE_USER_DEFAULT || locale == 0)
        locale = userDefault;
    else if (locale == LOCALE_SYSTEM_DEFAULT)
        locale = GetSystemDefaultLCID();
    const LocaleFacts* facts = Known(locale & 0xFFFF);
    if (!facts || (locale >> 20) != 0) return ERROR_INVALID_PARAMETER;
    switch (type) {
    case LOCALE_ILANGUAGE: {
        static const char16_t kDigits[] = u"0123456789abcdef";
        LANGID language = LANGIDFROMLCID(locale);
        text->clear();
        for (int shift = 12; shift >= 0; shift -= 4) *text += kDigits[(language >> shift) & 0xF];
        return ERROR_SUCCESS;
    }
    case LOCALE_IFIRSTDAYOFWEEK: {
        std::u16string chosen;
        if (isUserDefault && !noOverride &&
            win32::ReadRegistryText(HKEY_CURRENT_USER, u"Control Panel\\International", u"iFirstDayOfWeek", &chosen) &&
            chosen.size() == 1 && chosen[0] >= u'0' && chosen[0] <= u'6') {
            *text = chosen;
        } else {
            *text = std::u16string(1, (char16_t)facts->FirstDay);
        }
        return ERROR_SUCCESS;
    }
    default: return ERROR_INVALID_FLAGS;
    }
}

// Windows' size rules: 0 asks for the size; too small a buffer fails.
template <typename Char>
int Answer(const std::basic_string<Char>& text, Char* out, int size) {
    int needed = (int)text.size() + 1;
    if (size == 0) return needed;
    if (size < needed) return (int)win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return needed;
}

} // namespace

extern "C" int WINAPI GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData) {
    if (cchData < 0 || (cchData > 0 && !lpLCData)) return (int)win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string text;
    if (DWORD error = LocaleText(Locale, LCType, &text); error != ERROR_SUCCESS)
        return (int)win32::FailWithError(error);
    return Answer(text, lpLCData, cchData);
}

extern "C" int WINAPI GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData) {
    if (cchData < 0 || (cchData > 0 && !lpLCData)) return (int)win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string text;
    if (DWORD error = LocaleText(Locale, LCType, &text); error != ERROR_SUCCESS)
        return (int)win32::FailWithError(error);
    // The facts are ASCII, the same in every ANSI code page.
    return Answer(std::string(text.begin(), text.end()), lpLCData, cchData);
}
