// StrCmpLogicalW: names in Explorer's order, letters without case (CharUpperW's rules) and digit runs by value.
#include "Win32Internal.h"

#include <shlwapi.h>
#include <winuser.h>

namespace {

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// The place of one character that is not a digit: letters after all others, by their upper case.
unsigned OrderOf(WCHAR c) {
    if (!IsCharAlphaW(c)) return c;
    return 0x10000u + (WCHAR)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)c);
}

// Compares the digit runs at a and b and moves both past them.
int CompareNumbers(LPCWSTR& a, LPCWSTR& b) {
    while (*a == u'0') a++;
    while (*b == u'0') b++;
    LPCWSTR startA = a, startB = b;
    while (IsDigit(*a)) a++;
    while (IsDigit(*b)) b++;
    const ptrdiff_t lengthA = a - startA, lengthB = b - startB;
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
    for (ptrdiff_t i = 0; i < lengthA; i++)
        if (startA[i] != startB[i]) return startA[i] < startB[i] ? -1 : 1;
    return 0;
}

} // namespace

extern "C" int WINAPI StrCmpLogicalW(LPCWSTR psz1, LPCWSTR psz2) {
    if (!psz1 || !psz2) return psz1 == psz2 ? 0 : (psz1 ? 1 : -1);
    LPCWSTR a = psz1, b = psz2;
    while (*a && *b) {
        if (IsDigit(*a) && IsDigit(*b)) {
            if (int order = CompareNumbers(a, b)) return order;
            continue;
        }
        if (IsDigit(*a) != IsDigit(*b)) return IsDigit(*a) ? -1 : 1;
        const unsigned x = OrderOf(*a), y = OrderOf(*b);
        if (x != y) return x < y ? -1 : 1;
        a++;
        b++;
    }
    return *a ? 1 : (*b ? -1 : 0);
}
