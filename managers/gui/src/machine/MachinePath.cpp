/*
 * Handles Windows-style paths as plain text: the drive or network-share root, the parent folder, a
 * typed name resolved against a folder, and whether a file exists, with links followed. Both "\"
 * and "/" count as delimiters in every function, so results do not depend on the host's rules.
 */
#include "MachinePath.h"

#include "core/Utf8Text.h"

#include <windows.h>
// The file access rights and attribute bits the Win32 headers leave to the NT ones.
#include <nt/file.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

bool HasDriveLetter(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool IsNetworkPath(const std::string& path) { return path.size() >= 2 && IsDelimiter(path[0]) && IsDelimiter(path[1]); }

// The end of the share of "\\server\share\...": the position of the delimiter after the share, or the length.
size_t ShareEnd(const std::string& path) {
    // For "\\srv\share\x.img" the first scan stops at 5, skips it, and the second stops at 11,
    // giving "\\srv\share".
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

std::string MachineParentFolder(const std::string& path) {
    const std::string root = MachineDriveRoot(path);
    // A path with no root, or one no longer than its root, has no parent.
    if (root == "\\" || path.size() <= root.size()) return {};
    // For "C:\Images\a.img" the steps drop trailing delimiters, then "a.img", then the "\" before
    // it, leaving "C:\Images"; stopping at the root yields "C:\".
    size_t end = path.size();
    while (end > root.size() && IsDelimiter(path[end - 1])) end--;
    while (end > root.size() && !IsDelimiter(path[end - 1])) end--;
    while (end > root.size() && IsDelimiter(path[end - 1])) end--;
    return end <= root.size() ? root : path.substr(0, end);
}

std::string ResolveMachinePath(const std::string& folder, const std::string& typed) {
    std::string whole;
    if (IsAbsoluteMachinePath(typed))
        whole = typed;
    else if (!typed.empty() && IsDelimiter(typed[0]))
        whole = MachineDriveRoot(folder) + typed;
    else
        whole = folder + "\\" + typed;
    // The root as the path spells it, its delimiters turned ("c:/" becomes "c:\\").
    const size_t rootLength = std::min(MachineDriveRoot(whole).size(), whole.size());
    std::string result = whole.substr(0, rootLength);
    for (char& c : result)
        if (c == '/') c = '\\';
    // "C:" spelled without a delimiter still gets one.
    if (result.empty() || result.back() != '\\') result += '\\';
    std::vector<std::string> parts;
    size_t at = rootLength;
    while (at < whole.size()) {
        size_t next = at;
        while (next < whole.size() && !IsDelimiter(whole[next])) next++;
        const std::string part = whole.substr(at, next - at);
        // ".." past the root is dropped: folder "C:\Images" with "..\..\x/y" gives "C:\x\y".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = next + 1;
    }
    for (size_t i = 0; i < parts.size(); i++) result += (i ? "\\" : "") + parts[i];
    return result;
}

bool MachineFileExists(const std::string& path) {
    // An empty name never exists.
    if (path.empty()) return false;
    const std::u16string name = lang::Utf8ToUtf16(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // Only "not found" and "invalid name" answer no; other errors, such as access denied,
        // count as there.
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link: what it leads to must be a file. Without backup semantics only a file opens.
    HANDLE file =
        CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    // A link whose target does not open as a file, such as a folder or a broken link, is not a
    // file.
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}
