// UTF-8 text of the command line as the UTF-16 of the machine's names.
#pragma once

#include <string>

namespace volprobe {

// The UTF-16 form of UTF-8 text; false for text that is not well-formed UTF-8 (a stray or missing
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF).
bool DecodeUtf8(const std::string& text, std::u16string* result);

} // namespace volprobe
