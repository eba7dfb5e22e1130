// SHGetFolderPathW: the machine's special folders, made with CreateDirectoryW when asked.
#include "UserProfile.h"

#include <shlobj.h>

#include <algorithm>

namespace {

struct SpecialFolder {
    int Csidl;
    bool PerUser;         // below the user's profile
    const char16_t* Path; // per user: below the profile; else the whole path
};

// Looked up by the CSIDL with its flag bits masked off; each CSIDL appears once, so the loop's
// last match is its only match.
const SpecialFolder kFolders[] = {
    {CSIDL_APPDATA, true, u"\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, true, u"\\AppData\\Local"},
    {CSIDL_PROFILE, true, u""},
    {CSIDL_COMMON_APPDATA, false, u"C:\\ProgramData"},
    {CSIDL_WINDOWS, false, u"C:\\Windows"},
    {CSIDL_SYSTEM, false, u"C:\\Windows\\System32"},
};

// False both when nothing is at the path and when a file, not a folder, has that name.
bool IsFolder(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes the folder and those above it that are missing; a Win32 error code.
DWORD MakeFolders(const std::u16string& path) {
    // The search starts at index 3, past the drive's "C:\", so the first prefix is a folder below
    // the root; for C:\Users\Ann\AppData the prefixes are C:\Users, C:\Users\Ann, then the whole
    // path once find returns npos.
    for (size_t end = path.find(u'\\', 3);; end = path.find(u'\\', end + 1)) {
        std::u16string part = path.substr(0, end);
        // ERROR_ALREADY_EXISTS is not a failure, since the folder may appear between the IsFolder
        // check and the create.
        if (!IsFolder(part) && !CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
        if (end == std::u16string::npos) return ERROR_SUCCESS;
    }
}

} // namespace

extern "C" HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
    if (!pszPath) return E_INVALIDARG;
    // Emptied first so that every failure below leaves an empty string.
    pszPath[0] = 0;
    if (dwFlags != SHGFP_TYPE_CURRENT && dwFlags != SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
    const SpecialFolder* folder = nullptr;
    for (const SpecialFolder& f : kFolders) {
        if (f.Csidl == (csidl & ~CSIDL_FLAG_MASK)) folder = &f;
    }
    if (!folder) return E_INVALIDARG;
    std::u16string path = folder->Path;
    if (folder->PerUser) {
        std::u16string profile;
        // A null token is passed on to UserOfToken, which then takes the calling thread's user.
        if (hToken == INVALID_HANDLE_VALUE) {
            profile = u"C:\\Users\\Default"; // the default user's, from which new profiles are made
        } else {
            win32::UserAccount user;
            if (DWORD error = win32::UserOfToken(hToken, &user); error != ERROR_SUCCESS)
                return HRESULT_FROM_WIN32(error);
            profile = win32::ProfileFolder(user);
        }
        path = profile + path;
    }
    // With its terminator the answer then fits the MAX_PATH characters the caller's buffer holds.
    if (path.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    if (csidl & CSIDL_FLAG_CREATE) {
        if (DWORD error = MakeFolders(path); error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    } else if (!(csidl & CSIDL_FLAG_DONT_VERIFY) && !IsFolder(path)) {
        return E_FAIL;
    }
    std::copy(path.begin(), path.end(), pszPath);
    pszPath[path.size()] = 0;
    return S_OK;
}
