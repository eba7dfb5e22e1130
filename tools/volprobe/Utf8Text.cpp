/*
 * Decodes UTF-8 into UTF-16 one sequence at a time: the lead byte gives the length and first
 * payload bits, each continuation byte adds six bits, and values above U+FFFF become surrogate
 * pairs; any malformed sequence fails the whole call.
 */
#include "Utf8Text.h"

#include <cstdint>

namespace volprobe {

bool DecodeUtf8(const std::string& text, std::u16string* result) {
    // Built locally so that *result is left untouched when decoding fails.
    std::u16string decoded;
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        // The sequence's length and the smallest value it may carry (smaller ones are overlong forms).
        size_t length;
        uint32_t value, least;
        if (lead < 0x80) {
            length = 1, value = lead, least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails; i < size, so the subtraction cannot
        // wrap.
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; k++) {
            const uint8_t next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms are rejected here, e.g. C0 80 decodes to 0, below the least value 0x80.
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        if (value >= 0x10000) {
            // Example: U+1F600 becomes 0xF600, giving D800|0x3D = D83D and DC00|0x200 = DE00.
            value -= 0x10000;
            decoded.push_back(static_cast<char16_t>(0xD800 | (value >> 10)));
            decoded.push_back(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
        } else {
            decoded.push_back(static_cast<char16_t>(value));
        }
        i += length;
    }
    *result = std::move(decoded);
    return true;
}

} // namespace volprobe
