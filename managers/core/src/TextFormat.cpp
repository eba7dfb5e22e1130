#include "core/TextFormat.h"

namespace lang {
namespace {

bool IsPlaceholder(char16_t c) { return c == u's' || c == u'd' || c == u'u'; }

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

std::u16string PlaceholdersOf(std::u16string_view text) {
    std::u16string kinds;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'%') continue;
        if (text[i + 1] == u'%') {
            ++i;
        } else if (IsPlaceholder(text[i + 1])) {
            kinds.push_back(text[i + 1]);
            ++i;
        }
    }
    return kinds;
}

bool SamePlaceholders(std::u16string_view a, std::u16string_view b) { return PlaceholdersOf(a) == PlaceholdersOf(b); }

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
        if (arg.Negative()) {
            if (kind == u'u') throw EFormatError("Format expects an unsigned number for %u");
            out.push_back(u'-');
        }
        AppendDecimal(out, arg.Magnitude());
    }
    if (next != args.end()) throw EFormatError("Format has fewer placeholders than arguments");
    return out;
}

} // namespace lang
