/*
 * Splits a comma-separated parameter text into trimmed items of the form name=value and reads
 * typed values from them. Every typed getter raises ECmdLineError through Incorrect when a value
 * is missing or malformed. Each Def variant turns any std::exception into its default, so a
 * missing value and a malformed one look alike to its caller.
 */
#include "core/CmdLineParams.h"

#include "core/Text.h"

#include <charconv>

namespace {

// The items of a delimited text; quotes as TCmdLineParams::SetText describes.
std::vector<std::string> SplitDelimited(const std::string& text) {
    // A comma inside quotes is text, and a doubled quote inside quotes is one quote: a,"b,c",d
    // gives a, b,c and d. The last item is always added, so x, gives x and an empty item; an empty
    // text gives no items.
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::string item;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                item += '"';
                i++;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    items.push_back(item);
    return items;
}

// A signed decimal number and nothing else (no "$" or "0x" forms).
bool ParseInt64(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes no '+', so a leading one is skipped, but not when a '-' follows: "+-5" must
    // still fail.
    if (*first == '+' && text.size() > 1 && text[1] != '-') first++;
    auto [end, error] = std::from_chars(first, last, *value);
    // Trailing characters fail the whole text: "12x" is refused.
    return error == std::errc() && end == last;
}

} // namespace

void TCmdLineParams::SetText(const std::string& S) {
    m_Items = SplitDelimited(S);
    for (std::string& item : m_Items) item = Trim(item);
}

// The first item whose text before '=' matches wins. An item with no '=' yields an empty value, as
// does a missing name, so HasValue is false for both.
std::string TCmdLineParams::GetValue(const std::string& Name) const {
    for (const std::string& item : m_Items) {
        size_t equals = item.find('=');
        std::string name = equals == std::string::npos ? item : item.substr(0, equals);
        if (!SameText(name, Name)) continue;
        return equals == std::string::npos ? std::string() : Trim(item.substr(equals + 1));
    }
    return {};
}

std::string TCmdLineParams::GetValueDef(const std::string& Name, const std::string& Default) const {
    std::string value = GetValue(Name);
    return value.empty() ? Default : value;
}

bool TCmdLineParams::HasValue(const std::string& Name) const { return !GetValue(Name).empty(); }

void TCmdLineParams::Incorrect(const std::string& Name, const std::string& Value) {
    throw ECmdLineError("incorrect value for " + Name + ": " + Value);
}

bool TCmdLineParams::GetBool(const std::string& Name) const {
    std::string value = GetValue(Name);
    if (SameText(value, "yes")) return true;
    if (SameText(value, "no")) return false;
    Incorrect(Name, value);
}

bool TCmdLineParams::GetBoolDef(const std::string& Name, bool Default) const {
    try {
        return GetBool(Name);
    } catch (const std::exception&) {
        return Default;
    }
}

char TCmdLineParams::GetLetter(const std::string& Name) const {
    std::string value = GetValue(Name);
    // Both "R" and "R:" give 'R' with its case kept; the character is not checked to be a letter.
    if (value.size() == 1 || (value.size() == 2 && value[1] == ':')) return value[0];
    Incorrect(Name, value);
}

int TCmdLineParams::GetEnum(const std::string& Name, const std::vector<std::string>& Names) const {
    std::string value = GetValue(Name);
    for (size_t i = 0; i < Names.size(); i++) {
        if (SameText(Names[i], value)) return (int)i;
    }
    Incorrect(Name, value);
}

int TCmdLineParams::GetEnumDef(const std::string& Name, const std::vector<std::string>& Names, int Default) const {
    try {
        return GetEnum(Name, Names);
    } catch (const std::exception&) {
        return Default;
    }
}

int64_t TCmdLineParams::GetSize(const std::string& Name) const {
    std::string value = GetValue(Name);
    if (value.empty()) Incorrect(Name, value);
    int64_t unit = 1;
    // One trailing K, M or G, in either case, multiplies by a power of 1024: "64M" gives 64 ×
    // 1048576 = 67108864. "1.5G" fails as a decimal.
    switch (value.back()) {
    case 'K':
    case 'k': unit = 1024; break;
    case 'M':
    case 'm': unit = 1048576; break;
    case 'G':
    case 'g': unit = 1073741824; break;
    default: break;
    }
    if (unit != 1) value = Trim(value.substr(0, value.size() - 1));
    int64_t number = 0;
    if (!ParseInt64(value, &number)) Incorrect(Name, value);
    // A count whose bytes do not fit would wrap to some other, smaller size.
    int64_t bytes = 0;
    // The error quotes the full text as given, suffix included, rather than the stripped number.
    if (__builtin_mul_overflow(number, unit, &bytes)) Incorrect(Name, GetValue(Name));
    return bytes;
}

int64_t TCmdLineParams::GetSizeDef(const std::string& Name, int64_t Default) const {
    try {
        return GetSize(Name);
    } catch (const std::exception&) {
        return Default;
    }
}
