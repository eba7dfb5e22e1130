#pragma once
// The text format of the built-in "LANGUAGES" resource and of users' language files: UTF-8 (a byte-order mark
// is skipped) in lines ending with CR LF, LF or CR; "[name]" opens a section (the name is the line without its
// first and last character), ";" begins a comment, and any other line is "key = value", split at the first "="
// with both sides trimmed of blanks and control characters. Blank lines, lines without "=" or with an empty key,
// and key lines before the first section carry nothing and are skipped.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lang {

// An error of a language file or of the translation engine.
class ELanguageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A section name repeated in a file, or a key repeated in a section.
class EDuplicateKey : public ELanguageError {
public:
    EDuplicateKey() : ELanguageError("Duplicates not allowed in dictionary") {}
};

// One section of a file: its key and value pairs in file order.
class TLanguageSection {
public:
    explicit TLanguageSection(std::u16string_view name) : name_(name) {}

    const std::u16string& Name() const { return name_; }
    const std::vector<std::pair<std::u16string, std::u16string>>& Pairs() const { return pairs_; }
    // The value of a key, or null.
    const std::u16string* Find(std::u16string_view key) const;
    // Adds a pair; raises EDuplicateKey when the key is there already.
    void Add(std::u16string key, std::u16string value);
    // Removes the pairs the predicate (key, value) holds for; the others keep their order.
    template <class Predicate>
    void RemoveIf(Predicate remove);

private:
    // Looks keys up by view, without a string made for each lookup.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
    };

    std::u16string name_;
    std::vector<std::pair<std::u16string, std::u16string>> pairs_;
    std::unordered_map<std::u16string, size_t, KeyHash, std::equal_to<>> index_;
};

template <class Predicate>
void TLanguageSection::RemoveIf(Predicate remove) {
    size_t kept = 0;
    for (size_t i = 0; i < pairs_.size(); ++i) {
        if (remove(pairs_[i].first, pairs_[i].second)) {
            index_.erase(pairs_[i].first);
            continue;
        }
        if (kept != i) {
            pairs_[kept] = std::move(pairs_[i]);
            index_.find(pairs_[kept].first)->second = kept;
        }
        ++kept;
    }
    pairs_.resize(kept);
}

// The sections of a file in file order.
using TLanguageTable = std::vector<TLanguageSection>;

// Parses the text of a language file; raises EDuplicateKey for a repeated section or key.
TLanguageTable ParseLanguageText(std::string_view utf8);

// The text without its leading and trailing blanks and control characters (code units up to U+0020).
std::u16string_view TrimText(std::u16string_view text);

} // namespace lang
