/*
 * Converts text between UTF-8 and UTF-16 and checks UTF-8, both through one strict decoder.
 * NextCodePoint rejects overlong forms, surrogates, values above U+10FFFF and cut-off sequences,
 * and skips one byte each time. In conversion, every rejected byte becomes U+FFFD. Unpaired UTF-16
 * surrogates are replaced the same way, and IsValidUtf8 stops at the first rejected byte.
 */
#include "core/Utf8Text.h"

namespace lang {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point at `pos`, advancing it; returns false (and skips one byte) for an ill-formed sequence.
bool NextCodePoint(std::string_view text, size_t& pos, char32_t& cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller must ensure pos < text.size(); the lead byte is read unchecked.
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        cp = lead;
        pos += 1;
        return true;
    }
    size_t length = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong two-byte forms, and 0x80–0xBF are continuation bytes;
    // both fall to the rejecting branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        // F4 is the last lead that can reach U+10FFFF; F5 and above are rejected.
        length = 4, minimum = 0x10000, cp = lead & 0x07;
    } else {
        pos += 1;
        return false;
    }
    // A sequence cut off by the end of the text is ill-formed.
    if (pos + length > text.size()) {
        pos += 1;
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            pos += 1;
            return false;
        }
        // For E2 82 AC: cp starts at 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // For example, E0 80 80 decodes to 0, below the 0x800 minimum for three bytes.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        // Only the lead is skipped, so the bytes after it are examined again. A broken sequence
        // can give several replacements.
        pos += 1;
        return false;
    }
    pos += length;
    return true;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    // No sequence gives more units than it has bytes, so the units are written in place and the text cut to
    // its length once; ASCII, most of the program's texts, is copied without decoding.
    std::u16string out(text.size(), u'\0');
    char16_t* to = out.data();
    size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
            *to++ = lead;
            ++pos;
            continue;
        }
        char32_t cp = 0;
        if (!NextCodePoint(text, pos, cp)) cp = kReplacement;
        if (cp >= 0x10000) {
            // For U+1F600: 0xF600 remains, giving the high unit 0xD83D and the low unit 0xDE00.
            cp -= 0x10000;
            *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *to++ = static_cast<char16_t>(cp);
        }
    }
    // The string is cut to the units written; surrogate pairs take two units but come from four
    // bytes.
    out.resize(static_cast<size_t>(to - out.data()));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // One byte per unit is only a lower bound; the string grows as needed.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 gives 0x1F600, and the low unit is
            // consumed.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner becomes U+FFFD, written as three bytes.
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        // Each step advances pos by at least one byte, so the loop ends.
        if (!NextCodePoint(text, pos, cp)) return false;
    }
    return true;
}

} // namespace lang
