// The process environment as Windows builds it for a logon, from the machine's registry and the caller's
// token, read at each call; ExpandEnvironmentStringsW and GetEnvironmentVariableW over it.
#include "UserProfile.h"

#include <processenv.h>
#include <sysinfoapi.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using Variables = std::vector<std::pair<std::u16string, std::u16string>>;

// Only ASCII letters are folded, so other letters match only when they are exactly equal.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? (char16_t)(c - u'a' + u'A') : c; }

// Names compare without regard to ASCII case, so "path" finds "Path".
bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// The first match wins. The pointer points into the vector, so it stays usable only until the
// vector is changed.
const std::u16string* Find(const Variables& variables, std::u16string_view name) {
    for (const auto& [key, value] : variables) {
        if (SameName(key, name)) return &value;
    }
    return nullptr;
}

// An existing name keeps its spelling and its position and only its value is replaced. New names
// go at the end, so no name appears twice in any case.
void Set(Variables* variables, const std::u16string& name, const std::u16string& value) {
    for (auto& [key, old] : *variables) {
        if (SameName(key, name)) {
            old = value;
            return;
        }
    }
    variables->emplace_back(name, value);
}

// %NAME% replaced by the variable's value; unknown names and a lone '%' stay as they are.
std::u16string Expand(const Variables& variables, std::u16string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string_view::npos;
        if (close == std::u16string_view::npos) {
            out += text[i++];
            continue;
        }
        // "%%" gives an empty name, which finds nothing, so the text stays as it is.
        const std::u16string* value = close > i + 1 ? Find(variables, text.substr(i + 1, close - i - 1)) : nullptr;
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: the text stays, and its closing '%' may open the next reference.
            out.append(text.substr(i, close - i));
            // Trace of "%A%B%" with A unknown and B set to x: "%A" is kept and i stops on the
            // second '%', which then opens "%B%". The result is "%Ax".
            i = close;
        }
    }
    return out;
}

// The values of one registry key's variables, in a fixed order of names.
void AddKey(Variables* variables, HKEY root, LPCWSTR subKey, std::initializer_list<const char16_t*> names) {
    for (const char16_t* name : names) {
        std::u16string text;
        DWORD type = 0;
        // A missing or unreadable value is skipped, and whatever was set before it stays.
        if (!win32::ReadRegistryText(root, subKey, name, &text, &type)) continue;
        // Expansion sees only the variables gathered so far, so the order of keys and names
        // matters. A reference to a name added later stays unexpanded.
        if (type == REG_EXPAND_SZ) text = Expand(*variables, text);
        const std::u16string* before = Find(*variables, name);
        // A user's Path follows the system's.
        if (before && SameName(name, u"Path") && root == HKEY_CURRENT_USER) text = *before + u";" + text;
        Set(variables, name, text);
    }
}

// The fixed values come first so that registry values of the same name replace them.
Variables Environment() {
    Variables variables = {{u"ALLUSERSPROFILE", u"C:\\ProgramData"},
                           {u"ProgramData", u"C:\\ProgramData"},
                           {u"PUBLIC", u"C:\\Users\\Public"},
                           {u"SystemDrive", u"C:"},
                           {u"SystemRoot", u"C:\\Windows"}};
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // If GetComputerNameW fails, COMPUTERNAME is not set, and later values built from the name use
    // an empty string.
    std::u16string computerName = GetComputerNameW(computer, &size) ? std::u16string(computer, size) : u"";
    if (!computerName.empty()) Set(&variables, u"COMPUTERNAME", computerName);
    AddKey(&variables, HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
           {u"ComSpec", u"OS", u"Path", u"PATHEXT", u"TEMP", u"TMP", u"windir"});
    win32::UserAccount user;
    // If no account is found, every user variable is left out.
    if (win32::UserOfToken(nullptr, &user) == ERROR_SUCCESS) {
        std::u16string profile = win32::ProfileFolder(user);
        // The machine's own account is known by the computer's name in the workgroup.
        Set(&variables, u"USERNAME", user.System ? computerName + u"$" : user.Name);
        Set(&variables, u"USERDOMAIN", user.System ? std::u16string(u"WORKGROUP") : computerName);
        Set(&variables, u"USERPROFILE", profile);
        Set(&variables, u"HOMEDRIVE", u"C:");
        // The first two characters of the profile are taken to be the drive, so "C:\\Users\\X"
        // gives "\\Users\\X".
        Set(&variables, u"HOMEPATH", profile.substr(2));
        Set(&variables, u"APPDATA", profile + u"\\AppData\\Roaming");
        Set(&variables, u"LOCALAPPDATA", profile + u"\\AppData\\Local");
    }
    // The user's key is read last, so the user's TEMP and TMP replace the machine's.
    AddKey(&variables, HKEY_CURRENT_USER, u"Environment", {u"Path", u"TEMP", u"TMP"});
    return variables;
}

} // namespace

namespace win32 {

// The whole environment is rebuilt on every lookup. When the name is not found, value is left
// unchanged.
bool EnvironmentVariable(std::u16string_view name, std::u16string* value) {
    Variables variables = Environment();
    const std::u16string* found = Find(variables, name);
    if (found) *value = *found;
    return found != nullptr;
}

} // namespace win32

extern "C" DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (!lpSrc) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string expanded = Expand(Environment(), lpSrc);
    // Example: "%SystemRoot%" expands to "C:\\Windows", which is 10 characters, so needed is 11.
    // needed is returned whether or not anything was copied, so a caller can retry with that size.
    DWORD needed = (DWORD)expanded.size() + 1;
    if (lpDst && nSize >= needed) {
        std::copy(expanded.begin(), expanded.end(), lpDst);
        lpDst[expanded.size()] = 0;
    }
    return needed;
}

extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    std::u16string value;
    if (!lpName || !win32::EnvironmentVariable(lpName, &value)) return win32::FailWithError(ERROR_ENVVAR_NOT_FOUND);
    // A buffer that is too small gets the length including the terminator, while success returns
    // the length without it. For the value "C:", nSize 2 returns 3 and nSize 3 returns 2.
    if (!lpBuffer || nSize <= value.size()) return (DWORD)value.size() + 1;
    std::copy(value.begin(), value.end(), lpBuffer);
    lpBuffer[value.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return (DWORD)value.size();
}
