#include "core/AutoStart.h"

#include "core/OSError.h"
#include "core/Text.h"

#include <windows.h>

bool TAutoStart::GetEnabled() const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToUtf16(RunKey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    bool present =
        RegQueryValueExW(key, Utf8ToUtf16(ValueName).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return present;
}

// The data is the quoted path and " /hide"; its quotes are escaped with backslashes inside the quoted
// /d argument, which reg.exe's command-line parsing turns back into plain quotes.
// Appended piece by piece: GCC 12 takes a chain of + on a temporary for a copy past its end under
// ThreadSanitizer (a false -Warray-bounds).
std::string TAutoStart::AddParameters() const {
    std::string text = "ADD HKLM\\";
    text += RunKey;
    text += " /v ";
    text += ValueName;
    text += " /t REG_SZ /d \"\\\"";
    text += m_ProgramPath;
    text += "\\\" /hide\"";
    return text;
}

std::string TAutoStart::DeleteParameters() {
    std::string text = "DELETE HKLM\\";
    text += RunKey;
    text += " /v ";
    text += ValueName;
    text += " /f";
    return text;
}

std::u16string TAutoStart::RegExePath() {
    char16_t folder[MAX_PATH + 1];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return u"C:\\Windows\\System32\\reg.exe";
    return std::u16string(folder, length) + u"\\reg.exe";
}

void TAutoStart::SetEnabled(bool Value) const {
    if (Value == GetEnabled()) return;
    const std::u16string file = RegExePath();
    const std::u16string parameters = Utf8ToUtf16(Value ? AddParameters() : DeleteParameters());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.lpVerb = u"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) throw EOSError::FromLastError();
}
