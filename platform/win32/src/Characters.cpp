// CharUpperW and IsCharAlphaW on UTF-16 characters: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters by their own rules (no host locale is involved); other characters are neither letters nor changed.
#include "Win32Internal.h"

namespace {

struct LetterRange {
    WCHAR First;
    WCHAR Last;
    int UpperOffset;  // what upper-casing adds to a lower-case letter of the range
    bool Alternating; // upper and lower case alternate (even upper, odd lower)
};

// Lower-case ranges first; then letters that are upper case already.
const LetterRange kLowerCase[] = {
    {u'a', u'z', -32, false},     {0x00E0, 0x00F6, -32, false}, {0x00F8, 0x00FE, -32, false},
    {0x0100, 0x0137, -1, true},   {0x014A, 0x0177, -1, true},   {0x03B1, 0x03C1, -32, false},
    {0x03C3, 0x03C9, -32, false}, {0x0430, 0x044F, -32, false}, {0x0450, 0x045F, -80, false},
};
const LetterRange kOtherLetters[] = {
    {u'A', u'Z', 0, false},     {0x00C0, 0x00D6, 0, false}, {0x00D8, 0x00DE, 0, false}, {0x00DF, 0x00DF, 0, false},
    {0x00FF, 0x00FF, 0, false}, {0x0138, 0x0149, 0, false}, {0x0178, 0x017F, 0, false}, {0x0391, 0x03A9, 0, false},
    {0x03C2, 0x03C2, 0, false}, {0x0400, 0x042F, 0, false},
};

WCHAR Upper(WCHAR c) {
    if (c == 0x00FF) return 0x0178;
    for (const LetterRange& r : kLowerCase) {
        if (c < r.First || c > r.Last) continue;
        if (r.Alternating && (c & 1) == 0) return c; // the upper-case half of a pair
        return (WCHAR)(c + r.UpperOffset);
    }
    return c;
}

bool IsUnicodeLetter(WCHAR c) {
    for (const LetterRange& r : kLowerCase) {
        if (c >= r.First && c <= r.Last) return true;
    }
    for (const LetterRange& r : kOtherLetters) {
        if (c >= r.First && c <= r.Last) return true;
    }
    return false;
}

} // namespace

// A pointer whose high bits are 0 carries one character in its low word, which comes back upper-cased in
// the same form; otherwise the NUL-terminated string is upper-cased in place.
extern "C" LPWSTR WINAPI CharUpperW(LPWSTR lpsz) {
    if (((ULONG_PTR)lpsz >> 16) == 0) return (LPWSTR)(ULONG_PTR)Upper((WCHAR)(ULONG_PTR)lpsz);
    for (LPWSTR p = lpsz; *p; p++) *p = Upper(*p);
    return lpsz;
}

extern "C" BOOL WINAPI IsCharAlphaW(WCHAR ch) { return IsUnicodeLetter(ch) ? TRUE : FALSE; }
