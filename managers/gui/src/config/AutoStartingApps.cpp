/*
 * Reads and writes the autostart list as a REG_MULTI_SZ value under the user's settings key,
 * splits each command line into program and parameters, and starts them through the shell. Loading
 * or saving marks the list as the user's own, and StartAll refuses a list without that mark.
 * Registry failures raise EOSError, while a missing key or value just gives an empty list.
 */
#include "AutoStartingApps.h"

#include "MessageBoxes.h"
#include "UserSettings.h"

#include "core/Lang.h"
#include "core/OSError.h"
#include "core/Text.h"

#include <shellapi.h>
#include <windows.h>

namespace {

std::string Translated(std::u16string_view text) { return Utf16ToUtf8(lang::Lang().Translate(text)); }

// The program file as the shell takes it: without the quotes that keep its blanks together.
std::string Unquoted(const std::string& file) {
    // Every double quote is removed, not only the outer ones, so "\"C:\Program Files\x.exe\""
    // becomes C:\Program Files\x.exe.
    std::string text;
    for (const char c : file)
        if (c != '"') text += c;
    return text;
}

} // namespace

bool TAutoStartingApps::LoadFromUserSettings() {
    std::vector<std::string> items;
    bool stored = false;
    HKEY key = nullptr;
    LSTATUS error = RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_QUERY_VALUE, &key);
    if (error == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        // The first query passes no buffer and only learns the type and the size in bytes; a value
        // of another type is read as no list.
        error = RegQueryValueExW(key, kUserAppsValue, nullptr, &type, nullptr, &size);
        std::u16string block;
        if (error == ERROR_SUCCESS && type == REG_MULTI_SZ) {
            // The extra character makes sure a null follows the data even if the stored block
            // lacks one; for example, 10 bytes give 6 characters.
            block.assign(size / sizeof(char16_t) + 1, u'\0');
            size = static_cast<DWORD>(block.size() * sizeof(char16_t));
            error = RegQueryValueExW(key, kUserAppsValue, nullptr, &type, reinterpret_cast<BYTE*>(block.data()), &size);
            // The second query reports the bytes it actually wrote, and the block is trimmed to
            // that length.
            block.resize(size / sizeof(char16_t));
        }
        RegCloseKey(key);
        // ERROR_FILE_NOT_FOUND means the value is absent, which is not an error: the list is empty
        // and stored is false.
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) throw EOSError(static_cast<uint32_t>(error));
        stored = error == ERROR_SUCCESS && type == REG_MULTI_SZ;
        // Strings ended by a null each, the block by an empty one.
        for (size_t start = 0; start < block.size();) {
            const size_t end = block.find(u'\0', start);
            // With no null left, npos takes the rest of the block, so a last string without its
            // null is still read whole.
            const std::u16string item = block.substr(start, end == std::u16string::npos ? end : end - start);
            // The first empty string ends the list, so anything after a double null is ignored.
            if (item.empty()) break;
            items.push_back(Utf16ToUtf8(item));
            if (end == std::u16string::npos) break;
            start = end + 1;
        }
    } else if (error != ERROR_FILE_NOT_FOUND) {
        throw EOSError(static_cast<uint32_t>(error));
    }
    FItems = std::move(items);
    FFromUserSettings = true;
    return stored;
}

void TAutoStartingApps::SaveToUserSettings() {
    std::u16string block;
    for (const std::string& item : FItems) {
        if (item.empty()) continue; // an empty string would end the list
        block += Utf8ToUtf16(item);
        block += u'\0';
    }
    // This null follows the last string's own null and ends the list; an empty list is stored as a
    // single null.
    block += u'\0';
    HKEY key = nullptr;
    LSTATUS error =
        RegCreateKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) throw EOSError(static_cast<uint32_t>(error));
    error = RegSetValueExW(key, kUserAppsValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                           static_cast<DWORD>(block.size() * sizeof(char16_t)));
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) throw EOSError(static_cast<uint32_t>(error));
    FFromUserSettings = true;
}

void TAutoStartingApps::SplitCommandLine(const std::string& Text, std::string& File, std::string& Params) {
    bool quoted = false;
    for (size_t i = 0; i < Text.size(); i++) {
        // Quotes toggle, so a blank between them belongs to the file: "\"C:\A B\x.exe\" -q" gives
        // File "\"C:\A B\x.exe\"" and Params "-q".
        if (Text[i] == '"') quoted = !quoted;
        if (Text[i] == ' ' && !quoted) {
            File = Text.substr(0, i);
            Params = Text.substr(i + 1);
            return;
        }
    }
    File = Text;
    Params.clear();
}

size_t TAutoStartingApps::StartAll(const TExpand& Expand) const {
    if (FItems.empty()) return 0;
    if (!FFromUserSettings) {
        ShowError(Translated(u"The applications to start were not started: their list comes from a file that other "
                             u"users of this computer can change. Add them again under Applications to start them."));
        return 0;
    }
    size_t started = 0;
    for (const std::string& item : FItems) {
        std::string file, params;
        // Environment references are expanded before the split, on the whole command line.
        SplitCommandLine(Expand ? Expand(item) : item, file, params);
        const std::u16string program = Utf8ToUtf16(Unquoted(file)), parameters = Utf8ToUtf16(params);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = SEE_MASK_WAITFORINPUTIDLE;
        info.lpFile = program.c_str();
        info.lpParameters = parameters.c_str();
        info.nShow = SW_SHOWDEFAULT;
        if (ShellExecuteExW(&info)) {
            started++;
            continue;
        }
        // The error is read at once, before ShowError or the translation can make further system
        // calls.
        const DWORD error = GetLastError();
        ShowError(Translated(u"Application") + ": " + file + "\r\n\r\n" + SystemErrorMessage(error));
    }
    return started;
}
