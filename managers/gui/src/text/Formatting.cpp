#include "Formatting.h"

#include "DarkStyle.h"

#include "core/Lang.h"
#include "core/Text.h"

#include <QApplication>

#include <string_view>

namespace {

std::string Translated(const std::string& text) { return Utf16ToUtf8(lang::Lang().Translate(Utf8ToUtf16(text))); }

struct TUnit {
    unsigned Shift;    // the unit is 2^Shift bytes
    const char* Size;  // its text for a size
    const char* Speed; // and for a speed
};

// The units from the largest: the first whose size the value reaches, MB for anything smaller.
constexpr TUnit kUnits[] = {{40, "TB", "TB/s"}, {30, "GB", "GB/s"}, {20, "MB", "MB/s"}};

const TUnit& UnitOf(uint64_t value) {
    for (const TUnit& unit : kUnits)
        if (value >= (uint64_t{1} << unit.Shift)) return unit;
    return kUnits[std::size(kUnits) - 1];
}

// The value in the unit with one decimal, rounded half away from zero, exactly.
std::string InUnit(uint64_t value, const TUnit& unit, const TLocaleSeparators& separators) {
    const unsigned __int128 divisor = static_cast<unsigned __int128>(1) << unit.Shift;
    const unsigned __int128 tenths = (static_cast<unsigned __int128>(value) * 10 + divisor / 2) / divisor;
    std::string text = std::to_string(static_cast<uint64_t>(tenths / 10));
    const unsigned decimal = static_cast<unsigned>(tenths % 10);
    if (decimal != 0) text += separators.Decimal + static_cast<char>('0' + decimal);
    return text;
}

std::string FormatInUnits(uint64_t value, bool speed, const TLocaleSeparators& separators) {
    const TUnit& unit = UnitOf(value);
    return InUnit(value, unit, separators) + " " + Translated(speed ? unit.Speed : unit.Size);
}

// A piece that is an unsigned 64-bit number in decimal digits alone: no sign, blank or prefix.
bool IsUInt64(std::string_view piece) {
    if (piece.empty()) return false;
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// The number's digits (leading zeros dropped) in groups of three.
std::string Grouped(std::string_view digits, const std::string& separator) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    std::string text;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += separator;
        text += digits[i];
    }
    return text;
}

} // namespace

std::string FormatSize(uint64_t bytes, const TLocaleSeparators& separators) {
    return FormatInUnits(bytes, false, separators);
}

std::string FormatSpeed(uint64_t bytesPerSecond, const TLocaleSeparators& separators) {
    return FormatInUnits(bytesPerSecond, true, separators);
}

std::string FormatNumbers(const std::string& text, const TLocaleSeparators& separators) {
    std::string result;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(' ', start);
        const std::string_view piece = std::string_view(text).substr(start, end - start);
        if (start > 0) result += ' ';
        result += IsUInt64(piece) ? Grouped(piece, separators.Thousands) : std::string(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    while (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

QColor LinkColor(bool darkTheme) { return darkTheme ? QColor(135, 206, 250) : QColor(65, 105, 225); }

// The dark style is installed exactly while the dark theme is shown (it follows the user's value at every
// showing of a form), so links stay readable after a change too, and on a system that cannot draw dark.
QColor LinkColor() { return LinkColor(qobject_cast<const TDarkStyle*>(QApplication::style()) != nullptr); }
