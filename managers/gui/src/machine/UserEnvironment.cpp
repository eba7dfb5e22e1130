/*
 * Reads and writes the user's TEMP and TMP values in the current user's Environment registry key,
 * and reads the same variables from the running process. TEnvironmentKey opens the key and closes
 * it when it goes out of scope; a write that fails partway restores TEMP, then tells running
 * programs about the change.
 */
#include "UserEnvironment.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <windows.h>

#include <vector>

namespace {

constexpr const char16_t* kEnvironmentKey = u"Environment";

class TEnvironmentKey {
public:
    // Opens the key for reading, or for writing (made when a new user has none yet).
    explicit TEnvironmentKey(bool write)
        : FError(write ? RegCreateKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, nullptr, 0,
                                         KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &FKey, nullptr)
                       : RegOpenKeyExW(HKEY_CURRENT_USER, kEnvironmentKey, 0, KEY_QUERY_VALUE, &FKey)) {}
    ~TEnvironmentKey() {
        // FKey holds a handle only when the open succeeded, so only then is it closed.
        if (FError == ERROR_SUCCESS) RegCloseKey(FKey);
    }
    TEnvironmentKey(const TEnvironmentKey&) = delete;
    TEnvironmentKey& operator=(const TEnvironmentKey&) = delete;

    LSTATUS Error() const { return FError; }

    // The string value; empty when missing or not a string.
    std::u16string Read(const char16_t* name) const {
        DWORD type = 0, size = 0;
        LSTATUS error = RegQueryValueExW(FKey, name, nullptr, &type, nullptr, &size);
        // The first query only learns the type and the size in bytes.
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return {};
        if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
        // One extra character makes room for a terminator the stored value may lack: a stored
        // "C:\T" with terminator is 10 bytes, giving 6 characters here.
        std::vector<char16_t> text(size / sizeof(char16_t) + 1, u'\0');
        size = static_cast<DWORD>(text.size() * sizeof(char16_t));
        error = RegQueryValueExW(FKey, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        if (error != ERROR_SUCCESS) return {};
        std::u16string value(text.data(), size / sizeof(char16_t));
        while (!value.empty() && value.back() == u'\0') value.pop_back();
        return value;
    }

    LSTATUS Write(const char16_t* name, const std::u16string& value) {
        // The size counts the terminating NUL that c_str() provides.
        return RegSetValueExW(FKey, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    }

private:
    HKEY FKey = nullptr;
    LSTATUS FError;
};

} // namespace

std::optional<TTempVariables> ReadUserTempVariables() {
    const TEnvironmentKey key(false);
    // A missing key gives nothing, while a key without TEMP or TMP gives empty strings.
    if (key.Error() != ERROR_SUCCESS) return std::nullopt;
    return TTempVariables{Utf16ToUtf8(key.Read(u"TEMP")), Utf16ToUtf8(key.Read(u"TMP"))};
}

void WriteUserTempVariables(const TTempVariables& Values) {
    TEnvironmentKey key(true);
    if (key.Error() != ERROR_SUCCESS) throw EOSError(static_cast<uint32_t>(key.Error()));
    // The old TEMP is kept so a failed TMP write does not leave the two values out of step.
    const std::u16string oldTemp = key.Read(u"TEMP");
    if (const LSTATUS error = key.Write(u"TEMP", Utf8ToUtf16(Values.Temp)); error != ERROR_SUCCESS)
        throw EOSError(static_cast<uint32_t>(error));
    if (const LSTATUS error = key.Write(u"TMP", Utf8ToUtf16(Values.Tmp)); error != ERROR_SUCCESS) {
        key.Write(u"TEMP", oldTemp);
        throw EOSError(static_cast<uint32_t>(error));
    }
    // Running programs that care read their environment again; one that does not answer in time is no
    // failure of the change itself.
    DWORD_PTR answer = 0;
    // The broadcast waits at most 5000 ms per window, and its result is ignored.
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(kEnvironmentKey), SMTO_NORMAL,
                        5000, &answer);
}

std::string TempFolderForStorage(const std::string& Folder) {
    // Drops one trailing delimiter ("D:\Temp\" becomes "D:\Temp") but keeps a bare root such as
    // "C:\" or "\".
    if (Folder.empty() || (Folder.back() != '\\' && Folder.back() != '/')) return Folder;
    const bool bareDrive = Folder.size() == 3 && Folder[1] == ':';
    if (bareDrive || Folder.size() == 1) return Folder;
    return Folder.substr(0, Folder.size() - 1);
}

namespace {

std::string ProcessVariable(const char16_t* name) {
    std::vector<char16_t> value(261, u'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // A result at least as large as the buffer is the needed size including the NUL, so the buffer
    // grows to it and the call is repeated.
    if (length >= value.size()) {
        value.assign(length, u'\0');
        length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    }
    // Zero means missing or empty; a length still too large after the retry means the value grew
    // meanwhile, and both give the empty string.
    if (length == 0 || length >= value.size()) return {};
    return Utf16ToUtf8(std::u16string(value.data(), length));
}

} // namespace

TTempVariables ProcessTempVariables() { return {ProcessVariable(u"TEMP"), ProcessVariable(u"TMP")}; }
