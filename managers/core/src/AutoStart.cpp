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
std::string TAutoStart::AddParameters() const {
    std::string data = "\\\"" + m_ProgramPath + "\\\" /hide";
    return std::string("ADD HKLM\\") + RunKey + " /v " + ValueName + " /t REG_SZ /d \"" + data + "\"";
}

std::string TAutoStart::DeleteParameters() {
    return std::string("DELETE HKLM\\") + RunKey + " /v " + ValueName + " /f";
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
