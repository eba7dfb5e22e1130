#include "MachinePath.h"

#include "core/Utf8Text.h"

#include <windows.h>
// The file access rights and attribute bits the Win32 headers leave to the NT ones.
#include <nt/file.h>

#include <cctype>

namespace {

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

bool HasDriveLetter(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool IsNetworkPath(const std::string& path) { return path.size() >= 2 && IsDelimiter(path[0]) && IsDelimiter(path[1]); }

// The end of the share of "\\server\share\...": the position of the delimiter after the share, or the length.
size_t ShareEnd(const std::string& path) {
    size_t at = 2;
    while (at < path.size() && !IsDelimiter(path[at])) at++;
    if (at < path.size()) at++;
    while (at < path.size() && !IsDelimiter(path[at])) at++;
    return at;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

bool IsAbsoluteMachinePath(const std::string& path) {
    return (HasDriveLetter(path) && path.size() >= 3 && IsDelimiter(path[2])) || IsNetworkPath(path);
}

std::string MachineDriveRoot(const std::string& path) {
    std::string drive;
    if (HasDriveLetter(path)) {
        drive = path.substr(0, 2);
    } else if (IsNetworkPath(path)) {
        drive = path.substr(0, ShareEnd(path));
        for (char& c : drive)
            if (c == '/') c = '\\';
    }
    return Upper(drive) + "\\";
}

bool MachineFileExists(const std::string& path) {
    if (path.empty()) return false;
    const std::u16string name = lang::Utf8ToUtf16(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link: what it leads to must be a file. Without backup semantics only a file opens.
    HANDLE file =
        CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}
