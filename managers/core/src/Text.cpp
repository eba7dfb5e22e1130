#include "core/Text.h"

#include <windows.h>

std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = (unsigned char)text[i];
        uint32_t code = 0xFFFD;
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            i++;
        } else {
            code = length == 1 ? lead : lead & (0x7F >> length);
            bool ok = true;
            for (size_t k = 1; k < length; k++) {
                unsigned char next = (unsigned char)text[i + k];
                if ((next & 0xC0) != 0x80) ok = false;
                code = (code << 6) | (next & 0x3F);
            }
            if (!ok) code = 0xFFFD;
            i += ok ? length : 1;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += (char16_t)(0xD800 + (code >> 10));
            out += (char16_t)(0xDC00 + (code & 0x3FF));
        } else {
            out += (char16_t)code;
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += (char)code;
        } else if (code < 0x800) {
            out += (char)(0xC0 | (code >> 6));
            out += (char)(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += (char)(0xE0 | (code >> 12));
            out += (char)(0x80 | ((code >> 6) & 0x3F));
            out += (char)(0x80 | (code & 0x3F));
        } else {
            out += (char)(0xF0 | (code >> 18));
            out += (char)(0x80 | ((code >> 12) & 0x3F));
            out += (char)(0x80 | ((code >> 6) & 0x3F));
            out += (char)(0x80 | (code & 0x3F));
        }
    }
    return out;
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
