#include "core/LanguageFile.h"

#include "core/Utf8Text.h"

#include <unordered_set>

namespace lang {

const std::u16string_view* TLanguageSection::Find(std::u16string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &pairs_[it->second].second;
}

void TLanguageSection::Add(std::u16string_view key, std::u16string_view value) {
    if (!index_.emplace(key, pairs_.size()).second) throw EDuplicateKey();
    pairs_.emplace_back(key, value);
}

void TLanguageSection::Reserve(size_t count) {
    pairs_.reserve(count);
    index_.reserve(count);
}

std::u16string_view TrimText(std::u16string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && text[begin] <= u' ') ++begin;
    while (end > begin && text[end - 1] <= u' ') --end;
    return text.substr(begin, end - begin);
}

namespace {

// The lines of the text, each without its line break: CR LF, LF or CR.
template <class Visit>
void ForEachLine(std::u16string_view text, Visit visit) {
    size_t pos = 0;
    while (pos < text.size()) {
        // A plain scan: find_first_of on a view looks each unit up in the set of two, several times slower.
        size_t end = pos;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
        visit(text.substr(pos, end - pos));
        pos = end + (text.substr(end, 2) == u"\r\n" ? 2 : 1);
    }
}

} // namespace

TLanguageTable ParseLanguageText(std::string_view utf8) {
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    const auto owned = std::make_shared<const std::u16string>(Utf8ToUtf16(utf8));
    const std::u16string_view text = *owned;

    // Sections and their sizes first, so that each section's pairs and index are made at their size once.
    std::vector<size_t> lines;
    ForEachLine(text, [&](std::u16string_view line) {
        if (line.starts_with(u'['))
            lines.push_back(0);
        else if (!lines.empty())
            ++lines.back();
    });

    TLanguageTable table;
    table.reserve(lines.size());
    std::unordered_set<std::u16string_view> names;
    ForEachLine(text, [&](std::u16string_view line) {
        if (line.starts_with(u'[')) {
            const std::u16string_view name = line.size() >= 2 ? line.substr(1, line.size() - 2) : line.substr(1);
            if (!names.insert(name).second) throw EDuplicateKey();
            table.emplace_back(name, owned);
            table.back().Reserve(lines[table.size() - 1]);
            return;
        }
        if (line.starts_with(u';') || table.empty()) return;
        const size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos) return;
        const std::u16string_view key = TrimText(line.substr(0, equals));
        if (key.empty()) return;
        table.back().Add(key, TrimText(line.substr(equals + 1)));
    });
    return table;
}

} // namespace lang
