/*
 * Turns a comma-separated list of items, some possibly in double quotes, into a vector of strings
 * and back. SplitCommaText walks the text once with a single index shared by its blank-skipping
 * helper. JoinCommaText quotes each item that NeedsQuotes flags, so the text it writes splits back
 * into the same items.
 */
#include "CommaText.h"

namespace {

// Every byte up to the space, control characters included, counts as blank; the unsigned cast
// keeps UTF-8 bytes from 0x80 up out of it.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool NeedsQuotes(const std::string& item) {
    if (item.empty()) return true;
    for (const char c : item)
        if (IsBlank(c) || c == '"' || c == ',') return true;
    return false;
}

} // namespace

std::vector<std::string> SplitCommaText(const std::string& Text) {
    std::vector<std::string> items;
    size_t i = 0;
    const size_t n = Text.size();
    auto skipBlanks = [&] {
        while (i < n && IsBlank(Text[i])) i++;
    };
    skipBlanks();
    // Example: `a, "b""c" ,` splits to "a", `b"c` and "" (the last from the trailing comma); "a b"
    // with no comma gives two items.
    while (i < n) {
        std::string item;
        if (Text[i] == '"') {
            for (i++; i < n; i++) {
                if (Text[i] != '"') {
                    item += Text[i];
                } else if (i + 1 < n && Text[i + 1] == '"') {
                    item += '"';
                    i++;
                } else {
                    i++;
                    break;
                }
            }
        } else {
            while (i < n && !IsBlank(Text[i]) && Text[i] != ',') item += Text[i++];
        }
        items.push_back(std::move(item));
        skipBlanks();
        if (i < n && Text[i] == ',') {
            i++;
            if (i == n) items.emplace_back(); // a trailing comma ends with an empty item
            skipBlanks();
        }
    }
    return items;
}

std::string JoinCommaText(const std::vector<std::string>& Items) {
    std::string text;
    for (const std::string& item : Items) {
        // Only the very first item goes without a leading comma, even when earlier items were
        // empty.
        if (!text.empty() || &item != &Items.front()) text += ',';
        if (!NeedsQuotes(item)) {
            text += item;
            continue;
        }
        text += '"';
        for (const char c : item) text += c == '"' ? std::string("\"\"") : std::string(1, c);
        text += '"';
    }
    return text;
}
