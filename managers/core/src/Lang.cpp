/*
 * Holds the program's translations: the sections parsed from the embedded LANGUAGES resource, or
 * the one section of a user's file. Translations whose placeholders differ from their English key
 * are dropped. Translate maps any shown text back to its English key through reverse maps, then
 * looks that key up in the current section. Install and SetLanguage bump generation_ whenever the
 * current texts may change. Lang gives the one instance, built on first use.
 */
#include "core/Lang.h"

#include "core/TextFormat.h"
#include "core/Utf8Text.h"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

namespace lang {
namespace {

constexpr std::u16string_view kResourceName = u"LANGUAGES";
constexpr std::u16string_view kEnglish = u"English";
constexpr std::u16string_view kWindowScale = u"WindowScale";
constexpr std::u16string_view kEllipsis = u"...";

struct LocaleLanguage {
    uint16_t primary;
    std::u16string_view section;
};

// Maps primary language ids to their section names; Chinese is instead chosen by sublanguage in
// DefaultLanguageName.
const LocaleLanguage kLocaleLanguages[] = {
    {0x05, u"Czech"},     {0x06, u"Danish"},  {0x07, u"German"},     {0x0A, u"Spanish"}, {0x0B, u"Finnish"},
    {0x0C, u"French"},    {0x10, u"Italian"}, {0x11, u"Japanese"},   {0x12, u"Korean"},  {0x13, u"Dutch"},
    {0x14, u"Norwegian"}, {0x15, u"Polish"},  {0x16, u"Portuguese"}, {0x19, u"Russian"}, {0x1D, u"Swedish"},
};

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// A language file holds one section of some hundred short texts; a file past this is no language file, and
// reading it whole would only hold the program up.
constexpr int64_t kMaxLanguageFileBytes = 1048576;

enum class TFileRead { Done, Unreadable, TooLarge };

// The whole content of a file of the machine, up to kMaxLanguageFileBytes.
TFileRead ReadMachineFile(std::u16string_view path, std::string* bytes) {
    const std::u16string name(path);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return TFileRead::Unreadable;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    // A file whose reported size is over the limit is refused before any read.
    bool tooLarge = ok && size.QuadPart > kMaxLanguageFileBytes;
    if (ok && !tooLarge) bytes->reserve(static_cast<size_t>(size.QuadPart));
    // Read until a read brings nothing: the size is only a hint for a file that may still grow.
    char chunk[16384];
    DWORD read = 0;
    // ok is set inside the condition, so a failed read ends the loop with ok false. Because the
    // size is checked after each append, a growing file can pass the limit by at most one chunk
    // before it is refused.
    while (ok && !tooLarge && (ok = ReadFile(file, chunk, sizeof(chunk), &read, nullptr) != FALSE) && read != 0) {
        bytes->append(chunk, read);
        tooLarge = static_cast<int64_t>(bytes->size()) > kMaxLanguageFileBytes;
    }
    CloseHandle(file);
    if (tooLarge) return TFileRead::TooLarge;
    return ok ? TFileRead::Done : TFileRead::Unreadable;
}

// Only ASCII letters are folded. The stable sort keeps the table's order between names that differ
// only in case.
bool LessIgnoringCase(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return FoldCase(x) < FoldCase(y); });
}

} // namespace

std::u16string_view DefaultLanguageName(uint16_t langId) {
    // A LANGID keeps the primary language in its low 10 bits and the sublanguage above them.
    // 0x0407 gives German, 0x0804 (primary 4, sub 2) gives Chinese (Simplified), and any unlisted
    // language gives English.
    const uint16_t primary = langId & 0x3FF;
    const uint16_t sub = langId >> 10;
    if (primary == 0x04) return sub == 1 ? u"Chinese (Traditional)" : sub == 2 ? u"Chinese (Simplified)" : kEnglish;
    for (const LocaleLanguage& entry : kLocaleLanguages)
        if (entry.primary == primary) return entry.section;
    return kEnglish;
}

TLanguageTable AcceptedTranslations(TLanguageTable table) {
    // In place: the built-in table is read at every start, and a copy of it would double the work.
    for (TLanguageSection& section : table)
        section.RemoveIf([](std::u16string_view key, std::u16string_view value) {
            // A dropped pair falls back to its English key, so a kept translation takes the same
            // FormatText arguments as its key.
            return value.empty() || !SamePlaceholders(key, value);
        });
    return table;
}

TLanguage::TLanguage(const IModuleResources& resources, uint16_t langId) : resources_(resources) {
    // The table is loaded first so that SetLanguage can find the locale's section; a name absent
    // from the table leaves the section Install chose.
    LoadFromResource();
    SetLanguage(DefaultLanguageName(langId));
}

std::u16string TLanguage::Translate(std::u16string_view text) const {
    const std::u16string_view core = TrimText(text);
    // lead is the length of the leading whitespace. An all-blank text puts lead at the end, so the
    // text comes back unchanged.
    const size_t lead = core.empty() ? text.size() : static_cast<size_t>(core.data() - text.data());
    std::u16string_view key = core;
    std::u16string_view dots;
    // A trailing "..." is set aside, so "  Save..." is looked up as "Save" and returns "  " + its
    // translation + "...".
    if (key.ends_with(kEllipsis)) {
        dots = key.substr(key.size() - kEllipsis.size());
        key.remove_suffix(kEllipsis.size());
    }

    std::u16string result(text.substr(0, lead));
    // A translation from any section first maps back to its English key, the resource's map before
    // the user file's. A text already translated, even into another language, is therefore
    // translated afresh instead of being missed.
    if (const auto reverse = reverseMap_.keys.find(key); reverse != reverseMap_.keys.end())
        key = reverse->second;
    else if (const auto fromFile = fileReverseMap_.keys.find(key); fromFile != fileReverseMap_.keys.end())
        key = fromFile->second;
    const std::u16string_view* value = current_ != nullptr ? current_->Find(key) : nullptr;
    result += value != nullptr ? std::u16string_view(*value) : key;
    result += dots;
    result += text.substr(std::min(text.size(), lead + core.size()));
    return result;
}

void TLanguage::Install(TLanguageTable table) {
    // current_ points into table_, so it must be found again by name in the new table; the old
    // pointer would dangle.
    ++generation_;
    table_ = std::move(table);
    current_ = nullptr;
    for (const TLanguageSection& section : table_)
        if (section.Name() == currentName_) current_ = &section;
    // An empty table leaves current_ null and the name unchanged, so Translate then returns
    // English keys.
    if (current_ != nullptr || table_.empty()) return;
    // The current language is gone with the old table: English when the new one has it, else its first section.
    current_ = &table_.front();
    for (const TLanguageSection& section : table_)
        if (section.Name() == kEnglish) current_ = &section;
    currentName_ = current_->Name();
}

void TLanguage::LoadFromResource() {
    const std::optional<std::string_view> data = resources_.FindRcData(kResourceName);
    if (!data) throw ELanguageError("Resource LANGUAGES not found");
    TLanguageTable table = AcceptedTranslations(ParseLanguageText(*data));

    // Every key maps to itself, so that an English text never turns into the translation of another key; every
    // other text maps to its key, a later pair overwriting an earlier one.
    TReverseMap reverse;
    size_t pairs = 0;
    for (const TLanguageSection& section : table) pairs += section.Pairs().size();
    reverse.keys.reserve(2 * pairs);
    for (const TLanguageSection& section : table)
        for (const auto& pair : section.Pairs()) reverse.keys.try_emplace(pair.first, pair.first);
    for (const TLanguageSection& section : table)
        for (const auto& [key, value] : section.Pairs()) {
            if (key == kWindowScale) continue; // a number, not a text anybody shows
            const auto [it, added] = reverse.keys.try_emplace(value, key);
            // A text that is itself a key keeps mapping to itself; any other text already present
            // is taken over by the later pair's key.
            if (!added && it->second != value) it->second = key;
        }
    if (!table.empty()) reverse.text = table.front().Text();

    Install(std::move(table));
    reverseMap_ = std::move(reverse);
    customFileLoaded_ = false;
}

void TLanguage::LoadFromFile(std::u16string_view path) {
    std::string bytes;
    const TFileRead read = ReadMachineFile(path, &bytes);
    if (read == TFileRead::Unreadable) throw ELanguageError("Unable to open file \"" + Utf16ToUtf8(path) + "\"");
    if (read == TFileRead::TooLarge)
        throw ELanguageError("Language file \"" + Utf16ToUtf8(path) + "\" is larger than " +
                             std::to_string(kMaxLanguageFileBytes) + " bytes");
    TLanguageTable table = AcceptedTranslations(ParseLanguageText(bytes));

    if (table.size() != 1) {
        // The resource table is reinstalled before raising, replacing whatever a previous file had
        // put in place.
        LoadFromResource();
        throw ELanguageError("Language file must contain one section");
    }
    const std::u16string name = table.front().Name();
    TReverseMap reverse{table.front().Text(), {}};
    for (const auto& [key, value] : table.front().Pairs())
        if (key != kWindowScale) reverse.keys.emplace(value, key);
    fileReverseMap_ = std::move(reverse);
    // The file's section becomes the whole table, so the resource's languages are gone from
    // ListLanguages until LoadFromResource runs again.
    Install(std::move(table));
    SetLanguage(name);
    customFileLoaded_ = true;
}

void TLanguage::SetLanguage(std::u16string_view name) {
    // An unknown name, or the current one, changes nothing and leaves generation_ alone.
    if (name == currentName_) return;
    for (const TLanguageSection& section : table_) {
        if (section.Name() == name) {
            current_ = &section;
            currentName_ = section.Name();
            ++generation_;
            return;
        }
    }
}

void TLanguage::ListLanguages(std::vector<std::u16string>& items) const {
    items.clear();
    for (const TLanguageSection& section : table_) items.push_back(section.Name());
    std::stable_sort(items.begin(), items.end(), LessIgnoringCase);
}

// A percentage from 100 to 200 becomes a factor: "125" gives 1.25 and "+150" gives 1.5. Missing,
// non-ASCII, malformed or out-of-range text gives 1.0.
double TLanguage::WindowScale() const {
    const std::u16string_view* text = current_ != nullptr ? current_->Find(kWindowScale) : nullptr;
    if (text == nullptr || text->empty()) return 1.0;
    std::string digits;
    for (char16_t c : *text) {
        if (c > 0x7F) return 1.0;
        digits.push_back(static_cast<char>(c));
    }
    int percent = 0;
    const char* begin = digits.data() + (digits.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, digits.data() + digits.size(), percent);
    if (error != std::errc() || end != digits.data() + digits.size()) return 1.0;
    return percent >= 100 && percent <= 200 ? percent / 100.0 : 1.0;
}

TLanguage& Lang() {
    static const TEmbeddedResources resources;
    // Function-local statics are built once, on the first call, with the locale of the thread that
    // makes that call.
    static TLanguage language(resources, LANGIDFROMLCID(GetThreadLocale()));
    return language;
}

} // namespace lang
