#pragma once
// UTF-8 text as read from files and resources, and the program's 16-bit (UTF-16) texts.
#include <string>
#include <string_view>

namespace lang {

// Decodes UTF-8 into UTF-16; every ill-formed sequence (stray continuation byte, overlong form, surrogate code
// point, value above U+10FFFF, cut-off sequence) becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// True when the bytes are well-formed UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

} // namespace lang
