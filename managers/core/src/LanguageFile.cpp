#include "core/LanguageFile.h"

#include "core/Utf8Text.h"

#include <unordered_set>

namespace lang {

const std::u16string* TLanguageSection::Find(std::u16string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &pairs_[it->second].second;
}

void TLanguageSection::Add(std::u16string key, std::u16string value) {
    if (!index_.emplace(key, pairs_.size()).second) throw EDuplicateKey();
    pairs_.emplace_back(std::move(key), std::move(value));
}

std::u16string_view TrimText(std::u16string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && text[begin] <= u' ') ++begin;
    while (end > begin && text[end - 1] <= u' ') --end;
    return text.substr(begin, end - begin);
}

TLanguageTable ParseLanguageText(std::string_view utf8) {
    if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
    const std::u16string text = Utf8ToUtf16(utf8);

    TLanguageTable table;
    std::unordered_set<std::u16string> names;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(u"\r\n", pos);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string_view line = std::u16string_view(text).substr(pos, end - pos);
        // One line break: CR LF, LF or CR.
        pos = end + (text.compare(end, 2, u"\r\n") == 0 ? 2 : 1);

        if (line.starts_with(u'[')) {
            std::u16string name;
            if (line.size() >= 2) name.assign(line.substr(1, line.size() - 2));
            if (!names.insert(name).second) throw EDuplicateKey();
            table.emplace_back(name);
            continue;
        }
        if (line.starts_with(u';') || table.empty()) continue;
        const size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos) continue;
        const std::u16string_view key = TrimText(line.substr(0, equals));
        if (key.empty()) continue;
        table.back().Add(std::u16string(key), std::u16string(TrimText(line.substr(equals + 1))));
    }
    return table;
}

} // namespace lang
