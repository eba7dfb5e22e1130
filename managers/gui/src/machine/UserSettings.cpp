/*
 * Keeps TUserSettings in the registry through TSettingsKey, which owns one handle to the settings
 * key under HKEY_CURRENT_USER and closes it when it goes out of scope. Load opens the key for
 * reading, where a missing key leaves every read at its fallback, then passes the stored language
 * to the translation engine. Save creates the key for writing and stores every value as REG_SZ
 * text, Booleans as "1" or "0". Save does nothing until a Load has finished, because FLoaded is
 * set only as Load's last step.
 */
#include "UserSettings.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <windows.h>

#include <vector>

namespace {

class TSettingsKey {
public:
    // Opens the key for reading (absent: Valid() false) or creates it for writing.
    explicit TSettingsKey(bool write) {
        // Writing creates the key when it is absent and asks only to set values; reading asks only
        // to query them.
        const LSTATUS error = write ? RegCreateKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                                      nullptr, &FKey, nullptr)
                                    : RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_QUERY_VALUE, &FKey);
        // A missing key is no error for reading: FKey stays null, Valid() is false and every Read
        // gives an empty text, so Load keeps its defaults.
        if (error == ERROR_FILE_NOT_FOUND && !write) return;
        if (error != ERROR_SUCCESS) throw EOSError(static_cast<uint32_t>(error));
    }
    ~TSettingsKey() {
        if (FKey != nullptr) RegCloseKey(FKey);
    }
    TSettingsKey(const TSettingsKey&) = delete;
    TSettingsKey& operator=(const TSettingsKey&) = delete;

    bool Valid() const { return FKey != nullptr; }

    // The string value; empty when missing or not a string.
    std::u16string Read(const char16_t* name) const {
        if (FKey == nullptr) return {};
        DWORD type = 0, size = 0;
        // The first query passes no buffer, only to learn the type and the size in bytes;
        // ERROR_MORE_DATA is taken as well as success.
        LSTATUS error = RegQueryValueExW(FKey, name, nullptr, &type, nullptr, &size);
        if (error == ERROR_FILE_NOT_FOUND) return {};
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) throw EOSError(static_cast<uint32_t>(error));
        if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
        // One zeroed unit more than the reported size, so the text ends in a null even when the
        // stored value has none; 6 bytes give 4 units.
        std::vector<char16_t> text(size / sizeof(char16_t) + 1, u'\0');
        // The first query overwrote size; the second is told the whole buffer.
        size = static_cast<DWORD>(text.size() * sizeof(char16_t));
        error = RegQueryValueExW(FKey, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        if (error != ERROR_SUCCESS) throw EOSError(static_cast<uint32_t>(error));
        // The length comes from the second query's size; trailing nulls, the stored terminator
        // included, are cut, so "1" comes back as one unit.
        std::u16string value(text.data(), size / sizeof(char16_t));
        while (!value.empty() && value.back() == u'\0') value.pop_back();
        return value;
    }
    bool ReadBool(const char16_t* name, bool fallback) const {
        const std::u16string text = Read(name);
        // Only the first unit counts: "10" is true, "01" and "True" false, and an empty or
        // non-string value gives the fallback.
        return text.empty() ? fallback : text.front() == u'1';
    }

    void Write(const char16_t* name, const std::u16string& value) {
        // The byte count includes the terminating null: value.size() + 1 units of two bytes.
        const LSTATUS error = RegSetValueExW(FKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
        if (error != ERROR_SUCCESS) throw EOSError(static_cast<uint32_t>(error));
    }
    void WriteBool(const char16_t* name, bool value) { Write(name, value ? u"1" : u"0"); }

private:
    HKEY FKey = nullptr;
};

} // namespace

void TUserSettings::Load() {
    // A read that raises leaves FLoaded as it was, so after a first failed Load, Save still writes
    // nothing.
    const TSettingsKey key(false);
    StatSpeed = key.ReadBool(u"StatSpeed", true);
    ShowTrayWarning = key.ReadBool(u"ShowTrayWarning", true);
    TempBackup = Utf16ToUtf8(key.Read(u"TempBackup"));
    ShowTempRootWarning = key.ReadBool(u"ShowTempRootWarning", true);
    const std::u16string language = key.Read(u"Language");
    // An empty stored value passes the engine's own current name back to it.
    FLanguage.SetLanguage(language.empty() ? FLanguage.CurrentName() : language);
    FLoaded = true;
}

void TUserSettings::Save() {
    // Without a finished Load, writing would replace the stored values with start-up values.
    if (!FLoaded) return;
    TSettingsKey key(true);
    key.WriteBool(u"StatSpeed", StatSpeed);
    key.WriteBool(u"ShowTrayWarning", ShowTrayWarning);
    key.Write(u"TempBackup", Utf8ToUtf16(TempBackup));
    key.WriteBool(u"ShowTempRootWarning", ShowTempRootWarning);
    // A language from a user's file is skipped, so the key keeps the name stored before.
    if (!FLanguage.CustomFileLoaded()) key.Write(u"Language", FLanguage.CurrentName());
}
