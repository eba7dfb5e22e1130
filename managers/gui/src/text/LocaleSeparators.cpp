#include "LocaleSeparators.h"

#include <windows.h>

namespace {

struct TLanguageSeparators {
    WORD PrimaryLanguage;
    const char* Decimal;
    const char* Thousands;
};

// The separators of the languages whose locales differ from English's, as the system's locale data has
// them for each language's main country.
constexpr TLanguageSeparators kSeparators[] = {
    {0x07, ",", "."},      // German
    {0x0A, ",", "."},      // Spanish
    {0x0C, ",", "\u202F"}, // French: narrow no-break space
    {0x10, ",", "."},      // Italian
    {0x13, ",", "."},      // Dutch
    {0x15, ",", "\u00A0"}, // Polish: no-break space
    {0x16, ",", "."},      // Portuguese
    {0x19, ",", "\u00A0"}, // Russian
    {0x1D, ",", "\u00A0"}, // Swedish
    {0x22, ",", "\u00A0"}, // Ukrainian
    {0x05, ",", "\u00A0"}, // Czech
    {0x0E, ",", "\u00A0"}, // Hungarian
    {0x1F, ",", "."},      // Turkish
};

} // namespace

TLocaleSeparators LocaleSeparators() {
    const WORD language = PRIMARYLANGID(LANGIDFROMLCID(GetUserDefaultLCID()));
    for (const TLanguageSeparators& entry : kSeparators)
        if (entry.PrimaryLanguage == language) return {entry.Decimal, entry.Thousands};
    return {};
}
