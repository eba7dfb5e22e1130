/*
 * Converts text between UTF-8, UTF-16 and the ANSI code page, and provides ASCII-only trimming,
 * casing and comparison plus a fixed-width hex field. It also turns system and NTSTATUS codes into
 * message text: TakeMessage fetches the raw text with its inserts left as written, and
 * FillSystemInserts then replaces those inserts from a list of values.
 */
#include "core/Text.h"

#include "core/Utf8Text.h"

#include <windows.h>

// One decoder for the whole program: the translation engine's, which refuses every ill-formed sequence.
std::u16string Utf8ToUtf16(const std::string& text) { return lang::Utf8ToUtf16(text); }

std::string Utf16ToUtf8(const std::u16string& text) { return lang::Utf16ToUtf8(text); }

std::string Utf8ToAnsi(const std::string& text) {
    std::u16string wide = Utf8ToUtf16(text);
    if (wide.empty()) return {};
    // The first call only measures the output. A length of 0 or less yields an empty string
    // instead of a second call.
    int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    std::string out(length > 0 ? (size_t)length : 0, '\0');
    if (length > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), (int)wide.size(), out.data(), length, nullptr, nullptr);
    return out;
}

std::string AnsiToUtf8(const std::string& text) {
    if (text.empty()) return {};
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), (int)text.size(), nullptr, 0);
    std::u16string wide(length > 0 ? (size_t)length : 0, u'\0');
    if (length > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), (int)text.size(), wide.data(), length);
    return Utf16ToUtf8(wide);
}

// Every byte up to the space character counts as blank, control characters included. The unsigned
// cast keeps bytes of 0x80 and above, so UTF-8 sequences are never cut.
std::string Trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && (unsigned char)text[first] <= ' ') first++;
    while (last > first && (unsigned char)text[last - 1] <= ' ') last--;
    return text.substr(first, last - first);
}

// Only a to z change, which leaves every byte of a multi-byte UTF-8 character as it is.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

std::string UpperAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = UpperAscii(c);
    return out;
}

// Letters compare without regard to ASCII case; any other byte must match exactly.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    }
    return true;
}

// Uppercase hex, padded on the left with spaces to eight characters: 0x1F gives "      1F". The
// do-while still writes one digit for 0.
std::string HexField8(uint32_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value);
    return std::string(digits.size() < 8 ? 8 - digits.size() : 0, ' ') + digits;
}

namespace {

// FORMAT_MESSAGE_IGNORE_INSERTS keeps "%1" and similar inserts literal for FillSystemInserts. The
// buffer the system allocates is released with LocalFree, and a failed lookup gives an empty
// string.
std::string TakeMessage(DWORD flags, LPCVOID source, DWORD code) {
    LPWSTR block = nullptr;
    DWORD length =
        FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, source, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&block), 0, nullptr);
    if (length == 0 || !block) return {};
    std::string text = Utf16ToUtf8(std::u16string(block, length));
    LocalFree(block);
    return text;
}

} // namespace

// "%%" becomes "%". "%N" and "%NN" take values[N-1], skipping an optional "!spec!". "%s", "%hs"
// and "%ws" take the values in order. Any reference past the end of values makes the whole result
// empty. For example, "File %1!s! of %2" with {"a","b"} gives "File a of b".
std::string FillSystemInserts(const std::string& text, const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0; // the value of the next printf-like insert
    for (size_t i = 0; i < text.size(); i++) {
        // A lone "%" at the end is copied as it stands.
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[i + 1];
        if (c == '%') {
            out += '%';
            i++;
        } else if (c >= '1' && c <= '9') {
            size_t end = i + 2;
            size_t number = size_t(c - '0');
            if (end < text.size() && text[end] >= '0' && text[end] <= '9')
                number = number * 10 + size_t(text[end++] - '0');
            // A "!" with no closing "!" stays in the output after the value.
            if (end < text.size() && text[end] == '!') {
                const size_t close = text.find('!', end + 1);
                if (close != std::string::npos) end = close + 1;
            }
            if (number > values.size()) return {};
            out += values[number - 1];
            i = end - 1;
        } else if (c == 's' || ((c == 'h' || c == 'w') && i + 2 < text.size() && text[i + 2] == 's')) {
            if (next == values.size()) return {};
            out += values[next++];
            i += c == 's' ? 1 : 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string SystemErrorMessage(uint32_t code) {
    // Because no values are passed, any system message that contains an insert comes back empty.
    std::string text = FillSystemInserts(TakeMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code), {});
    while (!text.empty() && (unsigned char)text.back() <= ' ') text.pop_back();
    return text;
}

std::string NtStatusMessage(uint32_t status, const std::vector<std::string>& values) {
    // Looks in the ntdll module's message table first, then in the system's.
    return FillSystemInserts(
        TakeMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, GetModuleHandleW(u"NTDLL.DLL"), status),
        values);
}
