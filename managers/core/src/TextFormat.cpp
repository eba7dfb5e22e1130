/*
 * Handles printf-like %s, %d and %u placeholders in UTF-16 text. NextPlaceholder walks the
 * placeholders in order; PlaceholdersOf lists their kinds and SamePlaceholders compares two texts
 * by them. FormatText fills the placeholders from FormatArg values and throws EFormatError when
 * the count or a kind does not match.
 */
#include "core/TextFormat.h"

namespace lang {
namespace {

bool IsPlaceholder(char16_t c) { return c == u's' || c == u'd' || c == u'u'; }

// The digits are collected least significant first, and 20 slots hold the largest uint64_t. They
// are then appended in reverse order, and 0 gives "0".
void AppendDecimal(std::u16string& out, uint64_t value) {
    char16_t digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) out.push_back(digits[--count]);
}

} // namespace

namespace {

// The kind of the next placeholder from `pos` on, which it passes; 0 when there is none. "%%" is no
// placeholder.
char16_t NextPlaceholder(std::u16string_view text, size_t& pos) {
    for (; pos + 1 < text.size(); ++pos) {
        if (text[pos] != u'%') continue;
        // For "%%" the second "%" is read here and is no placeholder, so the loop's own increment
        // moves past it. "%x" is passed over the same way.
        const char16_t next = text[++pos];
        if (IsPlaceholder(next)) {
            ++pos;
            return next;
        }
    }
    pos = text.size();
    return 0;
}

} // namespace

std::u16string PlaceholdersOf(std::u16string_view text) {
    std::u16string kinds;
    size_t pos = 0;
    while (const char16_t kind = NextPlaceholder(text, pos)) kinds.push_back(kind);
    return kinds;
}

// The kinds must match in order: "%s of %d" and "%d of %s" differ. Two texts with no placeholders
// are the same.
bool SamePlaceholders(std::u16string_view a, std::u16string_view b) {
    // Step by step, without a copy: every pair of the built-in table is checked at each start.
    size_t i = 0, j = 0;
    for (;;) {
        const char16_t x = NextPlaceholder(a, i);
        if (x != NextPlaceholder(b, j)) return false;
        if (x == 0) return true;
    }
}

std::u16string FormatText(std::u16string_view format, std::span<const FormatArg> args) {
    std::u16string out;
    out.reserve(format.size());
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c != u'%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        const char16_t kind = format[i + 1];
        if (kind == u'%') {
            out.push_back(u'%');
            ++i;
            continue;
        }
        // An unknown letter, as in "%x", writes the "%" here and the letter on the next pass.
        if (!IsPlaceholder(kind)) {
            out.push_back(c);
            continue;
        }
        ++i;
        if (next == args.end()) throw EFormatError("Format has more placeholders than arguments");
        const FormatArg& arg = *next++;
        if (kind == u's') {
            if (!arg.IsText()) throw EFormatError("Format expects a text for %s");
            out.append(arg.Text());
            continue;
        }
        if (arg.IsText()) throw EFormatError("Format expects a number for %d or %u");
        // A negative argument is written as a minus sign followed by its magnitude, so -42 under
        // %d gives "-42".
        if (arg.Negative()) {
            if (kind == u'u') throw EFormatError("Format expects an unsigned number for %u");
            out.push_back(u'-');
        }
        AppendDecimal(out, arg.Magnitude());
    }
    // Arguments left unused are an error just as missing ones are.
    if (next != args.end()) throw EFormatError("Format has fewer placeholders than arguments");
    return out;
}

} // namespace lang
