// The code-page conversions: the machine's ANSI code page (nt/nls.h) and UTF-8, in both directions.
#include "Win32Internal.h"

#include <nt/nls.h>

#include <winnls.h>

#include <string>

namespace {

enum class Page { Ansi, Utf8, None };

// CP_ACP, CP_THREAD_ACP and the ANSI code page's own number all choose the same table; CP_OEMCP,
// though defined, falls to None and is refused by both conversions.
Page PageOf(UINT codePage) {
    if (codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == NLS_ANSI_CODE_PAGE) return Page::Ansi;
    if (codePage == CP_UTF8) return Page::Utf8;
    return Page::None;
}

// Decodes one UTF-8 sequence at `at`; an ill-formed one is one byte and U+FFFD.
char32_t NextUtf8(const unsigned char* text, size_t length, size_t& at) {
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave count at 0, so they fail at once. C2 is the
    // first lead allowed, since C0 and C1 could only encode overlong forms.
    const unsigned char lead = text[at];
    size_t count = 0;
    char32_t code = 0, least = 0;
    if (lead < 0x80) {
        at++;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2, least = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3, least = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4, least = 0x10000, code = lead & 0x07;
    }
    // The length check keeps a sequence cut off at the end of the input from being read past it.
    // Such a sequence yields U+FFFD, and its next byte is tried as a new lead.
    bool good = count != 0 && at + count <= length;
    for (size_t i = 1; good && i < count; i++) {
        if ((text[at + i] & 0xC0) != 0x80) good = false;
        code = (code << 6) | (text[at + i] & 0x3F);
    }
    // A form longer than needed is refused through `least`: E0 80 80 decodes to 0, which is below
    // 0x800. For C3 A9, code is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (good && (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) good = false;
    at += good ? count : 1;
    return good ? code : 0xFFFD;
}

// This takes only scalar values up to 0x10FFFF. WideCharToMultiByte sends lone surrogates here as
// U+FFFD.
void AppendUtf8(char32_t code, std::string* out) {
    if (code < 0x80) {
        *out += (char)code;
    } else if (code < 0x800) {
        *out += (char)(0xC0 | (code >> 6));
        *out += (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += (char)(0xE0 | (code >> 12));
        *out += (char)(0x80 | ((code >> 6) & 0x3F));
        *out += (char)(0x80 | (code & 0x3F));
    } else {
        *out += (char)(0xF0 | (code >> 18));
        *out += (char)(0x80 | ((code >> 12) & 0x3F));
        *out += (char)(0x80 | ((code >> 6) & 0x3F));
        *out += (char)(0x80 | (code & 0x3F));
    }
}

// The converted text into the caller's buffer of `room` units, or its size when `room` is 0.
template <typename Unit>
int Deliver(const std::basic_string<Unit>& text, Unit* buffer, int room) {
    // A size above INT_MAX cannot be returned as an int. On any failure the buffer is left
    // unwritten.
    if (text.size() > 0x7FFFFFFF) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (room == 0) return (int)text.size();
    if ((size_t)room < text.size()) return win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    std::char_traits<Unit>::copy(buffer, text.data(), text.size());
    return (int)text.size();
}

} // namespace

extern "C" UINT WINAPI GetACP(VOID) { return NLS_ANSI_CODE_PAGE; }

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
    Page page = PageOf(CodePage);
    if (page == Page::None || dwFlags != 0 || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    // A count of -1 includes the NUL, so it is converted and counted like any other unit; an
    // explicit count adds no terminator.
    size_t length = cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
    std::u16string text;
    for (size_t at = 0; at < length;) {
        char32_t code = page == Page::Ansi ? nls::AnsiToUnicode(bytes[at++]) : NextUtf8(bytes, length, at);
        // Code points above the BMP become a surrogate pair. For U+1F600: 0x1F600 - 0x10000 =
        // 0xF600, which gives 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
        if (code >= 0x10000) {
            text += (char16_t)(0xD800 + ((code - 0x10000) >> 10));
            text += (char16_t)(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            text += (char16_t)code;
        }
    }
    return Deliver(text, lpWideCharStr, cchWideChar);
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
    Page page = PageOf(CodePage);
    if (page == Page::None || dwFlags != 0 || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr) ||
        (page == Page::Utf8 && (lpDefaultChar || lpUsedDefaultChar))) {
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    }
    size_t length = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : (size_t)cchWideChar;
    const char fallback = lpDefaultChar ? *lpDefaultChar : '?';
    bool usedDefault = false;
    std::string text;
    for (size_t i = 0; i < length; i++) {
        char32_t code = lpWideCharStr[i];
        // A pair needs a high surrogate followed by a low one inside the counted length. Any other
        // surrogate stands alone.
        bool pair = code >= 0xD800 && code <= 0xDBFF && i + 1 < length && lpWideCharStr[i + 1] >= 0xDC00 &&
                    lpWideCharStr[i + 1] <= 0xDFFF;
        if (pair) code = 0x10000 + ((code - 0xD800) << 10) + (lpWideCharStr[++i] - 0xDC00);
        if (page == Page::Utf8) {
            AppendUtf8(!pair && code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code, &text);
            continue;
        }
        UCHAR byte = 0;
        // A joined pair is never looked up in the ANSI table, so it always takes the default
        // character.
        if (!pair && nls::UnicodeToAnsi((WCHAR)code, &byte)) {
            text += (char)byte;
        } else {
            text += fallback;
            usedDefault = true;
        }
    }
    int result = Deliver(text, lpMultiByteStr, cbMultiByte);
    // On failure the result is 0 and the flag is left as it was. A size query (room 0) still
    // reports whether the default would be used.
    if (result && lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return result;
}
