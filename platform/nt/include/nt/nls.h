// The machine's ANSI code page, Windows-1252, shared by the kernel's Rtl string conversions and the Win32
// layer's code-page calls, so that an 8-bit text means the same characters on both sides. Its bytes
// 0x00-0x7F and 0xA0-0xFF are the Unicode characters of the same value; 0x80-0x9F are the table below (the
// five bytes the code page leaves unassigned stand for the C1 controls of their own value, as Windows
// maps them).
#pragma once

#include <ntdef.h>

#define NLS_ANSI_CODE_PAGE 1252

namespace nls {

inline constexpr WCHAR kAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The character of an ANSI byte.
inline WCHAR AnsiToUnicode(UCHAR Byte) { return Byte >= 0x80 && Byte <= 0x9F ? kAnsiHigh[Byte - 0x80] : (WCHAR)Byte; }

// The ANSI byte of a character; FALSE when the code page has none.
inline BOOLEAN UnicodeToAnsi(WCHAR Character, PUCHAR Byte) {
    if (Character < 0x80 || (Character >= 0xA0 && Character <= 0xFF)) {
        *Byte = (UCHAR)Character;
        return TRUE;
    }
    for (UCHAR i = 0; i < 32; i++) {
        if (kAnsiHigh[i] == Character) {
            *Byte = (UCHAR)(0x80 + i);
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace nls
