#pragma once
// The text format of the built-in "LANGUAGES" resource and of users' language files: UTF-8 (a byte-order mark
// is skipped) in lines ending with CR LF, LF or CR; "[name]" opens a section (the name is the line without its
// first and last character), ";" begins a comment, and any other line is "key = value", split at the first "="
// with both sides trimmed of blanks and control characters. Blank lines, lines without "=" or with an empty key,
// and key lines before the first section carry nothing and are skipped.
#include <memory>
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

// One section of a file: its key and value pairs in file order. The pairs are views into the file's text,
// which every section of the file holds: a table of the built-in languages is a few allocations, not several
// per line.
class TLanguageSection {
public:
    using TPair = std::pair<std::u16string_view, std::u16string_view>;

    TLanguageSection(std::u16string_view name, std::shared_ptr<const std::u16string> text)
        : name_(name), text_(std::move(text)) {}

    const std::u16string& Name() const { return name_; }
    const std::vector<TPair>& Pairs() const { return pairs_; }
    // The text the pairs view; it lives as long as one of its sections or a copy of this pointer.
    const std::shared_ptr<const std::u16string>& Text() const { return text_; }
    // The value of a key, or null.
    const std::u16string_view* Find(std::u16string_view key) const;
    // Adds a pair of views into Text(); raises EDuplicateKey when the key is there already.
    void Add(std::u16string_view key, std::u16string_view value);
    // Makes room for that many pairs.
    void Reserve(size_t count);
    // Removes the pairs the predicate (key, value) holds for; the others keep their order.
    template <class Predicate>
    void RemoveIf(Predicate remove);

private:
    std::u16string name_;
    std::shared_ptr<const std::u16string> text_;
    std::vector<TPair> pairs_;
    std::unordered_map<std::u16string_view, size_t> index_;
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
            pairs_[kept] = pairs_[i];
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
