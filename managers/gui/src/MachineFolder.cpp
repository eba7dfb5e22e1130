/*
 * Asks the Win32 layer whether a path names an existing folder, and finds the running program's
 * folder with its trailing backslash.
 */
#include "MachineFolder.h"

#include "core/Text.h"

#include <windows.h>

bool MachineFolderExists(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ProgramFolder() {
    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // An empty result means the call failed, or the path filled the buffer and may be cut short.
    if (length == 0 || length >= MAX_PATH) return {};
    std::string text = Utf16ToUtf8(std::u16string(path, length));
    size_t slash = text.find_last_of('\\');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}
