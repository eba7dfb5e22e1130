// The per-user settings in the machine user's registry: defaults on a first start, the string forms of the
// values, the stored language, and no save before the settings were read.
#include "UserSettings.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <sim/Machine.h>
#include <sim/Process.h>
#include <sim/User.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

const sim::UserIdentity kAlice{"alice", false, 2, {0x4201, 0}};

// A value's type and text, compared whole so a test checks that every value is stored as REG_SZ.
struct RegValue {
    DWORD Type = REG_NONE;
    std::u16string Text;
    bool operator==(const RegValue&) const = default;
};

// Reads back the five names Load and Save use; a missing key gives an empty map, which is how the
// first test sees that an early Save wrote nothing.
std::map<std::u16string, RegValue> StoredValues() {
    std::map<std::u16string, RegValue> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return values;
    for (const char16_t* name :
         {u"StatSpeed", u"ShowTrayWarning", u"TempBackup", u"ShowTempRootWarning", u"Language"}) {
        char16_t buffer[256] = {};
        DWORD type = 0, size = sizeof(buffer);
        // A value that is missing or larger than the 256-unit buffer is left out of the map.
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS)
            values[name] = RegValue{type, std::u16string(buffer)};
    }
    RegCloseKey(key);
    return values;
}

// Writes one raw value of any type; a failed ASSERT_EQ here returns from this helper only, not
// from the test.
void Store(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void StoreText(const char16_t* name, const std::u16string& text) {
    // The size counts the terminating null at two bytes per unit: u"1" is stored as 4 bytes.
    Store(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

class UserSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder lets the language test create C:\Users\alice\mine.ini.
        std::filesystem::create_directories(std::filesystem::path(sim::HostDriveFolder('C')) / "Users" / "alice");
    }
    void TearDown() override { machine_.Shutdown(); }
    // Every test body runs through this, as a process named memgui.exe of kAlice.
    void AsAlice(const std::function<void()>& body) {
        sim::UserProcess process("memgui.exe", kAlice);
        process.Run(body);
    }

    sim::Machine machine_;
    lang::TEmbeddedResources resources_;
    // Shared by every TUserSettings in a test, so a language one of them sets is what the next one
    // saves.
    lang::TLanguage language_{resources_, 0x0409};
};

TEST_F(UserSettings, AFirstStartHasTheDefaultsAndWritesEveryValueAsAString) {
    AsAlice([&] {
        TUserSettings settings(language_);
        // Changed before any Load: the Save below must still write nothing.
        settings.StatSpeed = false;
        settings.Save();
        EXPECT_TRUE(StoredValues().empty()) << "nothing is written before the settings were read";

        settings.Load();
        EXPECT_TRUE(settings.Loaded());
        EXPECT_TRUE(settings.StatSpeed);
        EXPECT_TRUE(settings.ShowTrayWarning);
        EXPECT_EQ(settings.TempBackup, "");
        EXPECT_TRUE(settings.ShowTempRootWarning);
        // No stored Language yet: Load passes the current name back, and it stays English.
        EXPECT_EQ(language_.CurrentName(), u"English");
        settings.ShowTrayWarning = false;
        // A non-ASCII letter checks that the UTF-8 text comes back unchanged through UTF-16 in the
        // registry.
        settings.TempBackup = "C:\\Users\\alice\\Temp;R:\\Täst";
        settings.Save();
        // Every value is REG_SZ, the Booleans "1" or "0", and the current language is written as
        // well.
        const std::map<std::u16string, RegValue> expected = {
            {u"StatSpeed", {REG_SZ, u"1"}},
            {u"ShowTrayWarning", {REG_SZ, u"0"}},
            {u"TempBackup", {REG_SZ, Utf8ToUtf16("C:\\Users\\alice\\Temp;R:\\Täst")}},
            {u"ShowTempRootWarning", {REG_SZ, u"1"}},
            {u"Language", {REG_SZ, u"English"}},
        };
        EXPECT_EQ(StoredValues(), expected);

        // A second object reading the same key sees what the first one saved.
        TUserSettings again(language_);
        again.Load();
        EXPECT_FALSE(again.ShowTrayWarning);
        EXPECT_EQ(again.TempBackup, "C:\\Users\\alice\\Temp;R:\\Täst");
    });
}

TEST_F(UserSettings, BooleansAreTrueExactlyWhenTheirTextBeginsWithOne) {
    struct Case {
        const char16_t* Text; // null: a DWORD value
        bool Expected;
    };
    // The empty text and the DWORD value both make Read return empty, so both give the default
    // true; "01" shows that only the first character counts.
    const Case cases[] = {{u"1", true},     {u"10", true}, {u"0", false},  {u"01", false},
                          {u"True", false}, {u"", true},   {nullptr, true}};
    AsAlice([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Text ? Utf16ToUtf8(c.Text) : "DWORD");
            if (c.Text) {
                // Each case overwrites only StatSpeed, so every Load below differs in that one
                // value.
                StoreText(u"StatSpeed", c.Text);
            } else {
                const DWORD zero = 0;
                Store(u"StatSpeed", REG_DWORD, &zero, sizeof(zero));
            }
            TUserSettings settings(language_);
            settings.Load();
            EXPECT_EQ(settings.StatSpeed, c.Expected);
        }
    });
}

TEST_F(UserSettings, TheStoredLanguageIsTakenWhenKnownAndAFilesLanguageIsNeverStored) {
    AsAlice([&] {
        StoreText(u"Language", u"German");
        TUserSettings settings(language_);
        settings.Load();
        EXPECT_EQ(language_.CurrentName(), u"German");
        // An unknown name reaches the engine, and the expectation below has it keep German.
        StoreText(u"Language", u"Klingon");
        settings.Load();
        EXPECT_EQ(language_.CurrentName(), u"German");

        HANDLE file = CreateFileW(u"C:\\Users\\alice\\mine.ini", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const char text[] = "[Mine]\r\nDelete=Weg\r\n";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, text, sizeof(text) - 1, &written, nullptr));
        CloseHandle(file);
        // With a file's language loaded, the next Save must leave Language at the text stored
        // last, "Klingon".
        language_.LoadFromFile(u"C:\\Users\\alice\\mine.ini");
        settings.Save();
        EXPECT_EQ(StoredValues()[u"Language"].Text, u"Klingon") << "left as it was";
        // Back on the embedded resources, Save writes the language name again.
        language_.LoadFromResource();
        language_.SetLanguage(u"Swedish");
        settings.Save();
        EXPECT_EQ(StoredValues()[u"Language"].Text, u"Swedish");
    });
}

} // namespace
