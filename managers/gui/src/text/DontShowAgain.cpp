/*
 * Reads and writes the shell's "don't show again" answers for message boxes, one registry value
 * per text. Both RememberedAnswer and RememberAnswer build the value name the same way, through
 * DontShowAgainKey, so they find the same value.
 */
#include "DontShowAgain.h"

#include <windows.h>

#include <QByteArray>
#include <QCryptographicHash>

namespace {

constexpr const char16_t* kStoreKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DontShowMeThisDialogAgain";

std::u16string ValueName(const std::string& text) {
    const std::string key = DontShowAgainKey(text);
    // The hexadecimal digest is plain ASCII, so widening each char gives the same name in UTF-16.
    return std::u16string(key.begin(), key.end());
}

} // namespace

std::string DontShowAgainKey(const std::string& text) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha1);
    return digest.toHex().toStdString();
}

std::optional<uint32_t> RememberedAnswer(const std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    const std::u16string name = ValueName(text);
    DWORD type = REG_NONE;
    DWORD answer = 0;
    DWORD size = sizeof(answer);
    LSTATUS error = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&answer), &size);
    // The key is closed before any result is judged, so every path after a successful open
    // releases it.
    RegCloseKey(key);
    // A value too large for a DWORD ends here with answer 0.
    if (error == ERROR_MORE_DATA) return 0; // a value of another form: suppressed, no answer kept
    if (error != ERROR_SUCCESS) return std::nullopt;
    // A value that is present but not a full REG_DWORD still counts as suppressed, with answer 0;
    // a missing value gives none.
    return type == REG_DWORD && size == sizeof(answer) ? answer : 0;
}

void RememberAnswer(const std::string& text, uint32_t answer) {
    HKEY key = nullptr;
    // Creates the key when it is absent; a failing write below is ignored, like a failing open.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    const std::u16string name = ValueName(text);
    const DWORD value = answer;
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}
