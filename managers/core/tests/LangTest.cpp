// The translation engine over small built-in tables: parsing, look-up, the reverse map, scales, languages,
// user files (files of a running machine) that are malformed or carry wrong placeholders, and the default
// language of a locale, from the thread locale of a user of the machine.
#include "core/Lang.h"
#include "core/TextFormat.h"
#include "core/Utf8Text.h"

#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace lang {
namespace {

// The module's resources: one "LANGUAGES" text, or none.
class TFakeResources final : public IModuleResources {
public:
    explicit TFakeResources(std::string text) : text_(std::move(text)) {}
    std::optional<std::string_view> FindRcData(std::u16string_view name) const override {
        if (name != u"LANGUAGES" || !present_) return std::nullopt;
        return std::string_view(text_);
    }
    std::string text_;
    bool present_ = true;
};

// Built-in languages small enough to read: German translates "Add" as a text that is also an English key
// ("Delete"), to show the reverse map keeping English texts as they are.
const char* const kBuiltIn = "\xEF\xBB\xBF[English]\r\n"
                             "; a comment\r\n"
                             "Add a New Disk=Add a New Disk\r\n"
                             "Free RAM: %s=Free RAM: %s\r\n"
                             "Delete=Delete\r\n"
                             "Add=Add\r\n"
                             "Size %u of %s=Size %u of %s\r\n"
                             "\r\n"
                             "[German]\r\n"
                             "WindowScale=130\r\n"
                             "Add a New Disk=Neuen Datenträger hinzufügen\r\n"
                             "Free RAM: %s=Freier RAM: %s\r\n"
                             "Delete=Löschen\r\n"
                             "Add=Delete\r\n"
                             "Size %u of %s=Größe %u von %s\r\n"
                             "\r\n"
                             "[Russian]\r\n"
                             "WindowScale=120\r\n"
                             "Add a New Disk=Добавить новый диск\r\n"
                             "Free RAM: %s=Свободно ОЗУ: %s\r\n"
                             "Delete=Удалить\r\n"
                             "Add=Добавить\r\n"
                             "Size %u of %s=Размер %s из %u\r\n";

const sim::UserIdentity kAlice{"alice", false, 2, {0x4101, 0}};

// Runs the body on a user-mode thread of a process of the user, and rethrows on the caller's thread what the
// body threw.
void RunAs(const sim::UserIdentity& user, const std::function<void()>& body) {
    std::exception_ptr error;
    sim::UserProcess process("manager.exe", user);
    process.Run([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (error) std::rethrow_exception(error);
}

// The engine, with a running machine whose user alice keeps her language files in her profile folder.
class LangTest : public ::testing::Test {
protected:
    LangTest() : resources_(kBuiltIn), lang_(resources_, 0x0409) {
        std::filesystem::create_directories(Profile() / "folder");
    }
    void TearDown() override { machine_.Shutdown(); }

    static std::filesystem::path Profile() {
        return std::filesystem::path(sim::HostDriveFolder('C')) / "Users" / "alice";
    }

    // Loads `path`, a file of the machine, as alice's program does.
    void LoadFromFile(std::u16string_view path) {
        RunAs(kAlice, [&] { lang_.LoadFromFile(path); });
    }
    // Writes alice's language file C:\Users\alice\lang.ini and loads it.
    void LoadUserFile(const std::string& text) {
        std::ofstream(Profile() / "lang.ini", std::ios::binary | std::ios::trunc) << text;
        LoadFromFile(u"C:\\Users\\alice\\lang.ini");
    }

    sim::Machine machine_;
    TFakeResources resources_;
    TLanguage lang_;
};

std::u16string U(const char* utf8) { return Utf8ToUtf16(utf8); }

TEST(LanguageFileTest, ParsesSectionsKeysAndLineForms) {
    struct Case {
        const char* name;
        const char* text;
        const char* section;
        const char* key;
        const char* value; // null: the key is absent
    };
    const Case cases[] = {
        {"trimmed key and value", "[A]\n  Key \t=  Value  \n", "A", "Key", "Value"},
        {"split at the first equals sign", "[A]\nKey=a=b\n", "A", "Key", "a=b"},
        {"last character of a section line dropped", "[A)\nKey=v\n", "A", "Key", "v"},
        {"LF line ends", "[A]\nOne=1\nTwo=2", "A", "Two", "2"},
        {"CR line ends", "[A]\rOne=1\rTwo=2\r", "A", "Two", "2"},
        {"comment line", "[A]\n;Key=v\n", "A", "Key", nullptr},
        {"line without equals sign", "[A]\nKey\n", "A", "Key", nullptr},
        {"key before the first section", "Key=v\n[A]\n", "A", "Key", nullptr},
        {"byte-order mark", "\xEF\xBB\xBF[A]\nKey=v\n", "A", "Key", "v"},
        {"empty value kept by the parser", "[A]\nKey=\n", "A", "Key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TLanguageTable table = ParseLanguageText(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].Name(), U(c.section));
        const std::u16string_view* value = table[0].Find(U(c.key));
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(*value, U(c.value));
        }
    }
}

TEST(LanguageFileTest, RepeatedSectionOrKeyFailsTheParse) {
    for (const char* text : {"[A]\nKey=1\n[A]\n", "[A]\nKey=1\n Key =2\n"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(
            {
                try {
                    ParseLanguageText(text);
                } catch (const EDuplicateKey& e) {
                    EXPECT_STREQ(e.what(), "Duplicates not allowed in dictionary");
                    throw;
                }
            },
            EDuplicateKey);
    }
}

TEST_F(LangTest, TranslatesWithTheEnglishTextAsKey) {
    lang_.SetLanguage(u"Russian");
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Add a New Disk", "Добавить новый диск"},
        {"Add a New Disk...", "Добавить новый диск..."},         // dots kept aside and put back
        {"Add a...New Disk", "Add a...New Disk"},                // dots in the middle are part of the text
        {"Unknown text", "Unknown text"},                        // no such key
        {"Unknown text...", "Unknown text..."},                  //
        {"Neuen Datenträger hinzufügen", "Добавить новый диск"}, // a German text maps back to its key
        {"Добавить новый диск", "Добавить новый диск"},          // and so does the current language's own
        {" Delete ", " Удалить "},                               // surrounding blanks kept
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lang_.Translate(U(c.text)), U(c.expected));
    }
}

TEST_F(LangTest, ReverseMapKeepsEveryEnglishTextItsOwnKey) {
    // German translates "Add" as "Delete": the text "Delete" stays the key "Delete" and never becomes "Add".
    struct Case {
        const char* language;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"English", "Delete", "Delete"},
        {"Russian", "Delete", "Удалить"},
        {"Russian", "Add", "Добавить"},
        {"German", "Delete", "Löschen"},
        {"English", "Löschen", "Delete"},
        {"English", "Neuen Datenträger hinzufügen", "Add a New Disk"},
        {"English", "Размер %s из %u", "Размер %s из %u"}, // a refused text is not mapped back
        {"English", "130", "130"},                         // a window scale is no text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + c.text);
        lang_.SetLanguage(U(c.language));
        ASSERT_EQ(lang_.CurrentName(), U(c.language));
        EXPECT_EQ(lang_.Translate(U(c.text)), U(c.expected));
    }
}

TEST_F(LangTest, BuiltInTextWithPlaceholdersOutOfOrderIsNotUsed) {
    lang_.SetLanguage(u"Russian");
    EXPECT_EQ(lang_.Translate(u"Size %u of %s"), u"Size %u of %s");
    lang_.SetLanguage(u"German");
    EXPECT_EQ(lang_.Translate(u"Size %u of %s"), U("Größe %u von %s"));
}

TEST_F(LangTest, WindowScaleOfEachLanguage) {
    struct Case {
        const char* language;
        double scale;
    };
    for (const Case& c : {Case{"English", 1.0}, Case{"German", 1.3}, Case{"Russian", 1.2}}) {
        SCOPED_TRACE(c.language);
        lang_.SetLanguage(U(c.language));
        EXPECT_DOUBLE_EQ(lang_.WindowScale(), c.scale);
        EXPECT_EQ(lang_.NeedsScaling(), c.scale > 1.0);
    }
}

TEST_F(LangTest, WindowScaleFromAUserFile) {
    struct Case {
        const char* value;
        double scale;
    };
    const Case cases[] = {{"100", 1.0}, {"200", 2.0}, {"150", 1.5},  {"250", 1.0}, {"99", 1.0},
                          {"12x", 1.0}, {"1.5", 1.0}, {"-120", 1.0}, {"", 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LoadUserFile(std::string("[Mine]\nWindowScale=") + c.value + "\n");
        EXPECT_DOUBLE_EQ(lang_.WindowScale(), c.scale);
    }
}

TEST_F(LangTest, SetLanguageOnlySwitchesToAKnownSection) {
    lang_.SetLanguage(u"German");
    lang_.SetLanguage(u"Klingon");
    EXPECT_EQ(lang_.CurrentName(), u"German");
    EXPECT_EQ(lang_.Translate(u"Delete"), U("Löschen"));
}

TEST_F(LangTest, ListsLanguagesSortedWithoutRegardToCase) {
    resources_.text_ = "[beta]\n[Gamma]\n[alpha]\n[English]\n";
    lang_.LoadFromResource();
    std::vector<std::u16string> items{u"stale"};
    lang_.ListLanguages(items);
    EXPECT_EQ(items, (std::vector<std::u16string>{u"alpha", u"beta", u"English", u"Gamma"}));
}

TEST_F(LangTest, UserFileBecomesTheOnlyLanguage) {
    LoadUserFile("[Mine]\r\nDelete=Weg damit\r\n");
    EXPECT_TRUE(lang_.CustomFileLoaded());
    EXPECT_EQ(lang_.CurrentName(), u"Mine");
    EXPECT_EQ(lang_.Translate(u"Delete"), u"Weg damit");
    EXPECT_EQ(lang_.Translate(u"Add a New Disk"), u"Add a New Disk"); // missing key: English
    // The reverse map still knows the built-in texts.
    EXPECT_EQ(lang_.Translate(U("Löschen")), u"Weg damit");
    std::vector<std::u16string> items;
    lang_.ListLanguages(items);
    EXPECT_EQ(items, std::vector<std::u16string>{u"Mine"});
}

TEST_F(LangTest, UserFileNamedLikeABuiltInLanguageReplacesItUntilTheResourceIsLoaded) {
    lang_.SetLanguage(u"German");
    LoadUserFile("[German]\nDelete=Entfernen\n");
    EXPECT_EQ(lang_.Translate(u"Delete"), u"Entfernen");
    EXPECT_EQ(lang_.Translate(u"Add a New Disk"), u"Add a New Disk");
    // What the language menu does: back to the built-in table, then the chosen language.
    lang_.LoadFromResource();
    lang_.SetLanguage(u"German");
    EXPECT_FALSE(lang_.CustomFileLoaded());
    EXPECT_EQ(lang_.Translate(u"Delete"), U("Löschen"));
}

// A window shown in a user file's language is translated again after the built-in languages come back: the
// file's texts still lead to their keys, after the built-in texts, which keep their own keys.
TEST_F(LangTest, TextsOfTheLastUserFileLeadBackToTheirKeysAfterTheResourceIsLoaded) {
    LoadUserFile("[Mine]\r\nDelete=Weg damit\r\nAdd a New Disk=Neue Scheibe\r\nAdd=Delete\r\n");
    const std::u16string shown = lang_.Translate(u"Delete");
    lang_.LoadFromResource();
    lang_.SetLanguage(u"Russian");
    EXPECT_EQ(lang_.Translate(shown), Utf8ToUtf16("Удалить"));
    EXPECT_EQ(lang_.Translate(u"Neue Scheibe..."), Utf8ToUtf16("Добавить новый диск..."));
    // An English key stays its own key, whatever the file mapped onto it.
    EXPECT_EQ(lang_.Translate(u"Delete"), Utf8ToUtf16("Удалить"));
    // Only the last file counts.
    LoadUserFile("[Other]\r\nDelete=Fort\r\n");
    lang_.LoadFromResource();
    lang_.SetLanguage(u"German");
    EXPECT_EQ(lang_.Translate(u"Fort"), Utf8ToUtf16("Löschen"));
    EXPECT_EQ(lang_.Translate(u"Weg damit"), u"Weg damit");
}

TEST_F(LangTest, UserTextWithOtherPlaceholdersIsRefusedForThatKeyOnly) {
    LoadUserFile("[Mine]\n"
                 "Free RAM: %s=RAM %s %s\n"           // one too many
                 "Size %u of %s=%s sur %u\n"          // order changed
                 "Add a New Disk=Nouveau disque %n\n" // no placeholder of its own, %n is text
                 "Delete=%s\n"                        // a placeholder the key has not
                 "Add=\n"                             // empty
                 "Add a New Disk...=Neuf\n");         // a key of its own, never looked up
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Free RAM: %s", "Free RAM: %s"},
        {"Size %u of %s", "Size %u of %s"},
        {"Add a New Disk", "Nouveau disque %n"},
        {"Delete", "Delete"},
        {"Add", "Add"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::u16string translated = lang_.Translate(U(c.text));
        EXPECT_EQ(translated, U(c.expected));
        EXPECT_TRUE(SamePlaceholders(translated, U(c.text)));
    }
}

TEST_F(LangTest, MalformedUserFileLeavesTheTableAsItWas) {
    lang_.SetLanguage(u"German");
    const char* const files[] = {
        "[Mine]\nDelete=Weg\nDelete=Fort\n", // a repeated key after good lines
        "[Mine]\nDelete=Weg\n[Mine]\n",      // a repeated section
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        EXPECT_THROW(LoadUserFile(text), EDuplicateKey);
        EXPECT_FALSE(lang_.CustomFileLoaded());
        EXPECT_EQ(lang_.CurrentName(), u"German");
        EXPECT_EQ(lang_.Translate(u"Delete"), U("Löschen"));
        std::vector<std::u16string> items;
        lang_.ListLanguages(items);
        EXPECT_EQ(items.size(), 3u);
    }
}

TEST_F(LangTest, UnreadableUserFileChangesNothing) {
    lang_.SetLanguage(u"German");
    const char16_t* const paths[] = {
        u"C:\\Users\\alice\\no-such-language-file.ini",
        u"C:\\Users\\alice\\nowhere\\lang.ini",
        u"C:\\Users\\alice\\folder", // a folder, not a file
        u"lang.ini",                 // no folder to look in
        u"",
    };
    for (const char16_t* path : paths) {
        SCOPED_TRACE(Utf16ToUtf8(path));
        try {
            LoadFromFile(path);
            ADD_FAILURE() << "no error";
        } catch (const ELanguageError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + Utf16ToUtf8(path) + "\"");
        }
        EXPECT_EQ(lang_.CurrentName(), u"German");
        EXPECT_EQ(lang_.Translate(u"Delete"), U("Löschen"));
    }
    // A host path is no path of the machine.
    std::ofstream(::testing::TempDir() + "lang-host.ini", std::ios::binary) << "[Mine]\nDelete=Weg\n";
    const std::string host = ::testing::TempDir() + "lang-host.ini";
    EXPECT_THROW(LoadFromFile(Utf8ToUtf16(host)), ELanguageError);
    std::filesystem::remove(host);
    EXPECT_FALSE(lang_.CustomFileLoaded());
}

// A file larger than one read of the engine, with non-ASCII texts across the reads' boundaries, comes whole.
TEST_F(LangTest, LargeUserFileIsReadWhole) {
    std::string text = "[Mine]\r\n";
    for (int i = 0; i < 3000; i++) text += "Filler " + std::to_string(i) + "=Füllwörter " + std::to_string(i) + "\r\n";
    text += "Delete=Schluss\r\n";
    ASSERT_GT(text.size(), 3u * 16384);
    LoadUserFile(text);
    EXPECT_EQ(lang_.Translate(u"Filler 2999"), U("Füllwörter 2999"));
    EXPECT_EQ(lang_.Translate(u"Delete"), u"Schluss");
}

// A language file is refused past 1 MiB, as ramdisk.xml is, and the refusal changes nothing; one of exactly
// 1 MiB still loads.
TEST_F(LangTest, UserFilePastOneMebibyteIsRefused) {
    const struct {
        size_t bytes;
        bool loads;
    } cases[] = {{1048576, true}, {1048577, false}, {3 * 1048576, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        lang_.LoadFromResource();
        lang_.SetLanguage(u"German");
        std::string text = "[Mine]\r\nDelete=Weg\r\n";
        while (text.size() + 64 <= c.bytes) text += ";" + std::string(61, 'x') + "\r\n";
        text += ";" + std::string(c.bytes - text.size() - 1, 'y');
        ASSERT_EQ(text.size(), c.bytes);
        if (c.loads) {
            LoadUserFile(text);
            EXPECT_EQ(lang_.Translate(u"Delete"), u"Weg");
            continue;
        }
        try {
            LoadUserFile(text);
            ADD_FAILURE() << "no error";
        } catch (const ELanguageError& e) {
            EXPECT_STREQ(e.what(), "Language file \"C:\\Users\\alice\\lang.ini\" is larger than 1048576 bytes");
        }
        EXPECT_FALSE(lang_.CustomFileLoaded());
        EXPECT_EQ(lang_.CurrentName(), u"German");
        EXPECT_EQ(lang_.Translate(u"Delete"), U("Löschen"));
    }
}

TEST_F(LangTest, UserFileWithoutExactlyOneSectionRestoresTheBuiltInLanguages) {
    for (const char* text : {"Delete=Weg\n", "[One]\nDelete=1\n[Two]\nDelete=2\n"}) {
        SCOPED_TRACE(text);
        LoadUserFile("[Mine]\nDelete=Weg\n");
        try {
            LoadUserFile(text);
            ADD_FAILURE() << "no error";
        } catch (const ELanguageError& e) {
            EXPECT_STREQ(e.what(), "Language file must contain one section");
        }
        EXPECT_FALSE(lang_.CustomFileLoaded());
        std::vector<std::u16string> items;
        lang_.ListLanguages(items);
        EXPECT_EQ(items, (std::vector<std::u16string>{u"English", u"German", u"Russian"}));
        // "Mine" is gone with the user file; the engine falls back to English.
        EXPECT_EQ(lang_.CurrentName(), u"English");
        EXPECT_EQ(lang_.Translate(U("Löschen")), u"Delete");
    }
}

TEST_F(LangTest, MalformedOrMissingResourceKeepsThePreviousTable) {
    lang_.SetLanguage(u"German");
    resources_.text_ = "[English]\nDelete=Delete\n[English]\n";
    EXPECT_THROW(lang_.LoadFromResource(), EDuplicateKey);
    resources_.present_ = false;
    EXPECT_THROW(lang_.LoadFromResource(), ELanguageError);
    EXPECT_EQ(lang_.CurrentName(), u"German");
    EXPECT_EQ(lang_.Translate(u"Delete"), U("Löschen"));
}

TEST(DefaultLanguageTest, ThreadLocaleSelectsTheSection) {
    struct Case {
        uint16_t langId;
        const char16_t* section;
    };
    const Case cases[] = {
        {0x0409, u"English"},
        {0x0809, u"English"},
        {0x0407, u"German"},
        {0x0807, u"German"},
        {0x0419, u"Russian"},
        {0x0416, u"Portuguese"},
        {0x0816, u"Portuguese"},
        {0x0410, u"Italian"},
        {0x0415, u"Polish"},
        {0x040A, u"Spanish"},
        {0x0C0A, u"Spanish"},
        {0x041D, u"Swedish"},
        {0x0412, u"Korean"},
        {0x0413, u"Dutch"},
        {0x0405, u"Czech"},
        {0x040C, u"French"},
        {0x040B, u"Finnish"},
        {0x0414, u"Norwegian"},
        {0x0814, u"Norwegian"},
        {0x0406, u"Danish"},
        {0x0411, u"Japanese"},
        {0x0404, u"Chinese (Traditional)"},
        {0x0804, u"Chinese (Simplified)"},
        {0x0C04, u"English"}, // Chinese (Hong Kong)
        {0x1004, u"English"}, // Chinese (Singapore)
        {0x0422, u"English"}, // Ukrainian
        {0x0000, u"English"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langId);
        EXPECT_EQ(DefaultLanguageName(c.langId), c.section);
    }
}

// The whole way from the user's registry to the starting language: "Locale" of the user's Control
// Panel\International gives the thread locale, whose language picks the built-in section.
TEST(DefaultLanguageTest, EngineStartsInTheLanguageOfTheUsersLocale) {
    struct Case {
        const char16_t* locale; // null: none, the system's (English, United States, on a fresh machine)
        const char16_t* section;
    };
    const Case cases[] = {
        {u"00000407", u"German"},
        {u"00000807", u"German"}, // Switzerland
        {u"00000804", u"Chinese (Simplified)"},
        {u"00000404", u"Chinese (Traditional)"},
        {u"00000C04", u"English"}, // Chinese (Hong Kong)
        {u"00000414", u"Norwegian"},
        {u"00000814", u"Norwegian"}, // Nynorsk
        {u"00000422", u"English"},   // Ukrainian: no section
        {u"00000407x", u"English"},  // not a locale id
        {nullptr, u"English"},
    };
    sim::Machine machine;
    const TEmbeddedResources resources;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale ? Utf16ToUtf8(c.locale) : "none");
        RunAs(sim::UserIdentity{"user" + std::to_string(index++), false, 2, {}}, [&] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\International", 0, nullptr, 0, KEY_SET_VALUE,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            if (c.locale)
                RegSetValueExW(key, u"Locale", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.locale),
                               static_cast<DWORD>((std::u16string_view(c.locale).size() + 1) * sizeof(char16_t)));
            RegCloseKey(key);
            EXPECT_EQ(TLanguage(resources, LANGIDFROMLCID(GetThreadLocale())).CurrentName(), c.section);
        });
    }
    // A thread that chose another locale starts the engine in that one's language.
    RunAs(sim::UserIdentity{"user0", false, 2, {}}, [&] {
        ASSERT_TRUE(SetThreadLocale(MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL), SORT_DEFAULT)));
        EXPECT_EQ(TLanguage(resources, LANGIDFROMLCID(GetThreadLocale())).CurrentName(), u"Chinese (Traditional)");
    });
    machine.Shutdown();
}

TEST(DefaultLanguageTest, EngineStartsInTheLocaleLanguageWhenItHasIt) {
    TFakeResources resources(kBuiltIn);
    EXPECT_EQ(TLanguage(resources, 0x0419).CurrentName(), u"Russian");
    EXPECT_EQ(TLanguage(resources, 0x040C).CurrentName(), u"English"); // French is not in this table
}

} // namespace
} // namespace lang
