#include "core/Text.h"

#include "core/Utf8Text.h"

#include <windows.h>

// One decoder for the whole program: the translation engine's, which refuses every ill-formed sequence.
std::u16string Utf8ToUtf16(const std::string& text) { return lang::Utf8ToUtf16(text); }

std::string Utf16ToUtf8(const std::u16string& text) { return lang::Utf16ToUtf8(text); }

std::string Utf8ToAnsi(const std::string& text) {
    std::u16string wide = Utf8ToUtf16(text);
    if (wide.empty()) return {};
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

std::string Trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && (unsigned char)text[first] <= ' ') first++;
    while (last > first && (unsigned char)text[last - 1] <= ' ') last--;
    return text.substr(first, last - first);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

std::string UpperAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = UpperAscii(c);
    return out;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    }
    return true;
}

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

std::string SystemErrorMessage(uint32_t code) {
    std::string text = TakeMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
    while (!text.empty() && (unsigned char)text.back() <= ' ') text.pop_back();
    return text;
}

std::string NtStatusMessage(uint32_t status) {
    return TakeMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, GetModuleHandleW(u"NTDLL.DLL"),
                       status);
}
