#pragma once
// Placeholders of the program's texts and the one formatter they go through. A translated text is a format
// string from outside the program (a user's language file), so it is never handed to a printf-style routine:
// only %s, %d and %u are placeholders, each takes one argument of its kind, and "%%" is a percent sign.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lang {

// The placeholders of a text in order, one letter each ('s', 'd' or 'u'): "%s of %u" gives "su". A "%" followed
// by anything else is text ("95% of" has none).
std::u16string PlaceholdersOf(std::u16string_view text);

// True when both texts hold the same placeholders in the same order.
bool SamePlaceholders(std::u16string_view a, std::u16string_view b);

// The format and its arguments do not match (count or kind).
class EFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One argument of FormatText: a text for %s, an integer for %d and %u.
class FormatArg {
public:
    FormatArg(std::u16string_view text) : text_(text), isText_(true) {}
    FormatArg(const std::u16string& text) : text_(text), isText_(true) {}
    FormatArg(const char16_t* text) : text_(text), isText_(true) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char16_t> && !std::same_as<T, char>) FormatArg(T value)
        : isText_(false), negative_(value < 0) {
        magnitude_ = negative_ ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    }

    bool IsText() const { return isText_; }
    std::u16string_view Text() const { return text_; }
    bool Negative() const { return negative_; }
    uint64_t Magnitude() const { return magnitude_; }

private:
    std::u16string_view text_;
    bool isText_ = false;
    bool negative_ = false;
    uint64_t magnitude_ = 0;
};

// Replaces the placeholders of `format` by the arguments in order. %d writes a signed decimal; %u an unsigned one
// (a negative argument is refused). Raises EFormatError when the number or the kinds of the arguments differ
// from the placeholders.
std::u16string FormatText(std::u16string_view format, std::span<const FormatArg> args);
inline std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
    return FormatText(format, std::span<const FormatArg>(args.begin(), args.size()));
}

} // namespace lang
