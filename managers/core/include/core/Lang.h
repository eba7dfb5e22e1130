#pragma once
// The translation engine of the graphical manager. Every text the manager shows is written in English and goes
// through Translate, with the English text as the key, before it is formatted (FormatText) or shown. The
// built-in languages come from the program's RCDATA resource "LANGUAGES"; a user may load one language of his
// own from a file of the same format (LanguageFile.h).
#include "core/LanguageFile.h"
#include "core/ModuleResources.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lang {

class TLanguage {
public:
    // Loads the built-in languages from `resources` (which must outlive the engine) and makes the language of
    // the thread locale `langId` (a Windows LANGID) current.
    TLanguage(const IModuleResources& resources, uint16_t langId);

    // The current language's text for `text`. A trailing "..." and surrounding blanks are kept aside for the
    // look-up and put back; a text of any built-in language, or of the last user file loaded, is first mapped
    // back to its English key; a key the current language lacks comes back in English.
    std::u16string Translate(std::u16string_view text) const;

    // Replaces the table by the built-in languages and rebuilds the reverse map.
    void LoadFromResource();
    // Loads a user's language file holding exactly one section, which becomes the current language. The path
    // is one of the machine ("C:\Users\NAME\lang.ini"), read through its Win32 calls. An unreadable or
    // malformed file changes nothing; a file with no section or with several restores the built-in languages
    // and raises "Language file must contain one section".
    void LoadFromFile(std::u16string_view path);

    // Makes the section `name` current when the table has it; otherwise nothing changes.
    void SetLanguage(std::u16string_view name);
    // The section names, sorted without regard to case.
    void ListLanguages(std::vector<std::u16string>& items) const;

    // The current language's "WindowScale" in percent divided by 100 when it is an integer from 100 to 200,
    // else 1.0.
    double WindowScale() const;
    bool NeedsScaling() const { return WindowScale() > 1.0; }

    const std::u16string& CurrentName() const { return currentName_; }
    bool CustomFileLoaded() const { return customFileLoaded_; }
    // Changes whenever a text could translate differently than before (a new table or current language), so
    // that a caller may keep a translation while it stays the same.
    uint64_t Generation() const { return generation_; }

private:
    void Install(TLanguageTable table);

    const IModuleResources& resources_;
    TLanguageTable table_;
    const TLanguageSection* current_ = nullptr; // a section of table_, resolved again at every Install
    std::u16string currentName_;
    // Translated text -> English key, as views into the text of the table it was made from, which it holds.
    struct TReverseMap {
        std::shared_ptr<const std::u16string> text;
        std::unordered_map<std::u16string_view, std::u16string_view> keys;
    };
    TReverseMap reverseMap_;
    // The same for the last user file loaded, kept when the built-in languages come back, so that texts shown
    // in the file's language still lead back to their keys; the built-in map is asked first.
    TReverseMap fileReverseMap_;
    bool customFileLoaded_ = false;
    uint64_t generation_ = 0;
};

// The section for a thread locale: the primary language, and for Chinese the sub-language, of the LANGID.
std::u16string_view DefaultLanguageName(uint16_t langId);

// Keeps of a parsed table only the translations that may be shown: a value that is not empty and holds the
// same placeholders as its key, in the same order. A refused value leaves its key untranslated.
TLanguageTable AcceptedTranslations(TLanguageTable table);

// The program's translation engine, made on first use from the program's own resources, in the language of
// the calling thread's locale.
TLanguage& Lang();

} // namespace lang
