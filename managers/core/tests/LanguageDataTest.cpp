// The built-in language data as the program carries it (the "LANGUAGES" resource): 18 sections in their fixed
// order, each with the same keys as the list of texts the graphical manager translates, placeholders in the
// keys' order, valid UTF-8, the window scales, and texts that map back to their keys from every language.
#include "core/Lang.h"
#include "core/TextFormat.h"
#include "core/Utf8Text.h"

#include <sim/Machine.h>
#include <sim/User.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lang {
namespace {

// The order the parsed table must have. English comes first because EnglishTextsAreTheirKeys reads
// table_.front(), and the layout test lets comments stand only in the first section. The element
// count is also the number of sections the layout test and ListLanguages must find.
const char16_t* const kSectionOrder[] = {u"English",
                                         u"Russian",
                                         u"Portuguese",
                                         u"Italian",
                                         u"German",
                                         u"Polish",
                                         u"Chinese (Simplified)",
                                         u"Spanish",
                                         u"Chinese (Traditional)",
                                         u"Swedish",
                                         u"Korean",
                                         u"Dutch",
                                         u"Czech",
                                         u"French",
                                         u"Finnish",
                                         u"Norwegian",
                                         u"Danish",
                                         u"Japanese"};

// Sections that carry a WindowScale line, with its exact text. English and both Chinese sections
// are absent, so WindowScales requires them to have no such line. TLanguage reads German's "130"
// as 1.3.
const std::map<std::u16string, std::u16string> kWindowScales = {
    {u"Russian", u"120"}, {u"Portuguese", u"130"}, {u"Italian", u"115"},   {u"German", u"130"}, {u"Polish", u"120"},
    {u"Spanish", u"110"}, {u"Swedish", u"110"},    {u"Korean", u"110"},    {u"Dutch", u"130"},  {u"Czech", u"120"},
    {u"French", u"130"},  {u"Finnish", u"120"},    {u"Norwegian", u"110"}, {u"Danish", u"120"}, {u"Japanese", u"115"}};

// The one key whose English text differs from the key: the English text puts quotes around %s.
constexpr std::u16string_view kQuotedKey = u"The %s parameter must be specified.";

// Converts to UTF-8 so gtest traces and messages can show the UTF-16 texts.
std::string Printable(std::u16string_view text) { return Utf16ToUtf8(text); }

class LanguageDataTest : public ::testing::Test {
protected:
    // Each ASSERT here is a fatal failure in SetUp, so gtest skips the test body instead of
    // running it on missing or non-UTF-8 data.
    void SetUp() override {
        const std::optional<std::string_view> data = resources_.FindRcData(u"LANGUAGES");
        ASSERT_TRUE(data.has_value());
        // Keeps the view the resource lookup returned, not a copy of the bytes.
        bytes_ = *data;
        ASSERT_TRUE(IsValidUtf8(bytes_));
        table_ = ParseLanguageText(bytes_);

        // LANGUAGE_KEYS_FILE names the key list. Lines starting with '#' are skipped. Every other
        // line, blank ones included, becomes a key in file order.
        std::ifstream file(LANGUAGE_KEYS_FILE);
        ASSERT_TRUE(file) << LANGUAGE_KEYS_FILE;
        for (std::string line; std::getline(file, line);)
            if (!line.starts_with('#')) keys_.push_back(Utf8ToUtf16(line));
    }

    TEmbeddedResources resources_;
    std::string_view bytes_;
    TLanguageTable table_;
    std::vector<std::u16string> keys_;
};

// Compares whole name lists, so a swapped, missing or extra section fails.
TEST_F(LanguageDataTest, SectionsInTheirOrder) {
    std::vector<std::u16string> names;
    for (const TLanguageSection& section : table_) names.push_back(section.Name());
    EXPECT_EQ(names, std::vector<std::u16string>(std::begin(kSectionOrder), std::end(kSectionOrder)));
}

TEST_F(LanguageDataTest, LinesAreSectionsCommentsPairsAndOneBlankLineBetweenSections) {
    // With the final CRLF guaranteed, every find below succeeds and the last line is not lost.
    ASSERT_TRUE(bytes_.ends_with("\r\n"));
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < bytes_.size();) {
        const size_t end = bytes_.find("\r\n", pos);
        ASSERT_NE(end, std::string_view::npos);
        lines.emplace_back(bytes_.substr(pos, end - pos));
        pos = end + 2;
    }
    size_t sections = 0;
    bool inHead = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        if (line.starts_with('[')) {
            EXPECT_TRUE(line.ends_with(']'));
            EXPECT_TRUE(i == 0 || lines[i - 1].empty()) << "no blank line before a section";
            // inHead becomes true only at the first header. Any pair clears it. So "[English]",
            // ";x", "A=A" passes, but a ";y" after "A=A" fails.
            inHead = ++sections == 1;
        } else if (line.starts_with(';')) {
            EXPECT_TRUE(inHead) << "comments belong at the head of the English section";
        } else if (line.empty()) {
            // A blank line must be followed by a header. This allows exactly one blank between
            // sections and none at the end: with two blanks, the first is followed by a blank and
            // fails.
            EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].starts_with('[')) << "stray blank line";
        } else {
            inHead = false;
            // The first '=' splits the line, so values may contain '=' but keys may not. The key
            // must be non-empty.
            const size_t equals = line.find('=');
            ASSERT_NE(equals, std::string::npos);
            EXPECT_GT(equals, 0u);
            // Comparing with TrimText's result rejects any whitespace around the key or the value.
            EXPECT_EQ(Utf8ToUtf16(line.substr(0, equals)), TrimText(Utf8ToUtf16(line.substr(0, equals))));
            EXPECT_EQ(Utf8ToUtf16(line.substr(equals + 1)), TrimText(Utf8ToUtf16(line.substr(equals + 1))));
        }
    }
    EXPECT_EQ(sections, std::size(kSectionOrder));
}

TEST_F(LanguageDataTest, KeyListIsWellFormed) {
    ASSERT_FALSE(keys_.empty());
    std::set<std::u16string> unique(keys_.begin(), keys_.end());
    // A set drops duplicates, so a smaller set means some key is listed twice.
    EXPECT_EQ(unique.size(), keys_.size()) << "a key is listed twice";
    for (const std::u16string& key : keys_) {
        SCOPED_TRACE(Printable(key));
        EXPECT_FALSE(key.ends_with(u"...")) << "keys are stored without their dots";
        EXPECT_EQ(TrimText(key), key);
        EXPECT_EQ(key.find(u'='), std::u16string::npos);
    }
}

// WindowScale is not in the key list, so it is skipped. All other keys must match keys_ in order.
TEST_F(LanguageDataTest, EverySectionHasTheListedKeysInOrder) {
    for (const TLanguageSection& section : table_) {
        SCOPED_TRACE(Printable(section.Name()));
        std::vector<std::u16string> keys;
        for (const auto& pair : section.Pairs())
            if (pair.first != u"WindowScale") keys.emplace_back(pair.first);
        EXPECT_EQ(keys, keys_);
        // The vector comparison only reports inequality, so this names each missing or extra key.
        // A difference in order alone gives no names here.
        if (keys != keys_) {
            std::set<std::u16string> have(keys.begin(), keys.end()), want(keys_.begin(), keys_.end());
            for (const auto& key : want)
                if (!have.count(key)) ADD_FAILURE() << "missing: " << Printable(key);
            for (const auto& key : have)
                if (!want.count(key)) ADD_FAILURE() << "not listed: " << Printable(key);
        }
    }
}

TEST_F(LanguageDataTest, TextsKeepTheKeysPlaceholdersInOrder) {
    for (const TLanguageSection& section : table_) {
        for (const auto& [key, value] : section.Pairs()) {
            SCOPED_TRACE(Printable(section.Name()) + ": " + Printable(key) + " = " + Printable(value));
            EXPECT_FALSE(value.empty());
            // Placeholders are compared as sequences. "%s ... %u" translated as "%u ... %s" fails
            // even though both occur.
            EXPECT_EQ(PlaceholdersOf(value), PlaceholdersOf(key));
            EXPECT_FALSE(value.ends_with(u"...")) << "the dots come from the key";
        }
    }
    // Nothing of the built-in data is refused when the engine loads it.
    const TLanguageTable accepted = AcceptedTranslations(table_);
    // The accepted table is compared section by section with the parsed one, so any pair the
    // engine drops fails.
    for (size_t i = 0; i < table_.size(); ++i) EXPECT_EQ(accepted[i].Pairs(), table_[i].Pairs());
}

TEST_F(LanguageDataTest, EnglishTextsAreTheirKeys) {
    ASSERT_FALSE(table_.empty());
    for (const auto& [key, value] : table_.front().Pairs()) {
        SCOPED_TRACE(Printable(key));
        // Every English text equals its key except kQuotedKey, whose text adds quotes around %s.
        EXPECT_EQ(value, key == kQuotedKey ? std::u16string(u"The \"%s\" parameter must be specified.") : key);
    }
}

TEST_F(LanguageDataTest, WindowScales) {
    for (const TLanguageSection& section : table_) {
        SCOPED_TRACE(Printable(section.Name()));
        const auto expected = kWindowScales.find(section.Name());
        const std::u16string_view* scale = section.Find(u"WindowScale");
        // A section missing from kWindowScales must have no WindowScale line. A listed one must
        // have the exact text.
        if (expected == kWindowScales.end()) {
            EXPECT_EQ(scale, nullptr);
        } else {
            ASSERT_NE(scale, nullptr);
            EXPECT_EQ(*scale, expected->second);
        }
    }
    // 0x0407 is German (Germany). Its "130" becomes a factor of 1.3, and switching to English,
    // which has no line, gives 1.0 and no scaling.
    TLanguage language(resources_, 0x0407);
    EXPECT_EQ(language.CurrentName(), u"German");
    EXPECT_DOUBLE_EQ(language.WindowScale(), 1.3);
    language.SetLanguage(u"English");
    EXPECT_DOUBLE_EQ(language.WindowScale(), 1.0);
    EXPECT_FALSE(language.NeedsScaling());
}

// The texts whose numbers FormatNumbers groups: it splits a text at blanks and groups the pieces that are
// numbers, so each placeholder of a number stands between blanks (or at an end) in every language. The
// placeholders named are those that hold numbers ("Free RAM: %s" holds a formatted size).
TEST_F(LanguageDataTest, NumbersThatFormatNumbersGroupsStandBetweenBlanks) {
    struct Grouped {
        std::u16string_view key;
        std::u16string_view number; // the placeholder kind that holds a number
    };
    // Each entry names a key and the placeholder kind that holds its number.
    const Grouped grouped[] = {{u"Free RAM: %s", u"%s"},
                               {u"%u MB free", u"%u"},
                               {u"Size %u MB", u"%u"},
                               {u"%s requires the disk to be %u to %u MB in size", u"%u"}};
    for (const TLanguageSection& section : table_) {
        for (const Grouped& g : grouped) {
            const std::u16string_view* text = section.Find(g.key);
            // ASSERT stops the test at the first section lacking one of these keys.
            ASSERT_NE(text, nullptr) << Printable(g.key);
            size_t found = 0;
            // Searching again from at + 1 visits every occurrence, and each must have a blank or a
            // text end on both sides. For example, in "Size %u MB", %u at index 5 has blanks on
            // both sides.
            for (size_t at = text->find(g.number); at != std::u16string::npos; at = text->find(g.number, at + 1)) {
                ++found;
                const bool before = at == 0 || (*text)[at - 1] == u' ';
                const size_t end = at + g.number.size();
                const bool after = end == text->size() || (*text)[end] == u' ';
                EXPECT_TRUE(before && after) << Printable(section.Name()) << ": " << Printable(*text);
            }
            // The number's placeholder must still appear in every language's text.
            EXPECT_GT(found, 0u) << Printable(section.Name()) << ": " << Printable(*text);
        }
    }
}

// A form is translated again at every showing, from whatever language it shows: so every text of every
// language must lead back to its key, and from there to the text of any other language.
TEST_F(LanguageDataTest, EveryTextTranslatesIntoEveryOtherLanguage) {
    // 0x0409 is English (United States). The engine then switches to each target section in turn.
    TLanguage language(resources_, 0x0409);
    for (const TLanguageSection& to : table_) {
        language.SetLanguage(to.Name());
        ASSERT_EQ(language.CurrentName(), to.Name());
        for (const TLanguageSection& from : table_) {
            for (const auto& [key, value] : from.Pairs()) {
                // WindowScale is not a text, and kQuotedKey is skipped.
                if (key == u"WindowScale" || key == kQuotedKey) continue;
                const std::u16string_view* expected = to.Find(key);
                ASSERT_NE(expected, nullptr);
                // Two keys sharing a text in one language fail here unless their texts in every
                // target also match.
                EXPECT_EQ(language.Translate(value), *expected)
                    << Printable(from.Name()) << " \"" << Printable(value) << "\" in " << Printable(to.Name());
                // A text with "..." appended must come back as the target text with the dots kept
                // after it.
                EXPECT_EQ(language.Translate(std::u16string(value) + u"..."), std::u16string(*expected) + u"...");
            }
        }
    }
}

// The program's engine, made on the first call of a thread of a Norwegian user of the machine.
TEST_F(LanguageDataTest, GlobalEngineStartsWithTheBuiltInLanguagesInTheUsersLanguage) {
    sim::Machine machine;
    sim::UserProcess process("manager.exe", sim::UserIdentity{"nora", false, 2, {}});
    process.Run([] {
        HKEY key = nullptr;
        // The locale is written before Lang() is first called, since the engine takes the user's
        // language when it is made. 00000414 is Norwegian (Bokmål). sizeof counts the terminator:
        // 9 UTF-16 units, 18 bytes.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const char16_t norwegian[] = u"00000414";
        RegSetValueExW(key, u"Locale", 0, REG_SZ, reinterpret_cast<const BYTE*>(norwegian), sizeof(norwegian));
        RegCloseKey(key);

        TLanguage& global = Lang();
        EXPECT_FALSE(global.CustomFileLoaded());
        EXPECT_EQ(global.CurrentName(), u"Norwegian");
        std::vector<std::u16string> names;
        global.ListLanguages(names);
        // The global engine lists all 18 built-in sections.
        EXPECT_EQ(names.size(), std::size(kSectionOrder));
        global.SetLanguage(u"German");
        const std::u16string german = global.Translate(u"Add a New Disk");
        EXPECT_NE(german, u"Add a New Disk");
        global.SetLanguage(u"English");
        // German text translated with English selected leads back to its key.
        EXPECT_EQ(global.Translate(german), u"Add a New Disk");
    });
    machine.Shutdown();
}

} // namespace
} // namespace lang
