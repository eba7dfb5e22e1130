// GetTempPathW from the environment and GetTempFileNameW, which makes its file with CreateFileW.
#include "UserProfile.h"

#include <fileapi.h>

#include <atomic>

namespace {

// The next number a call that chooses one tries first: numbers go up from here, one per file made, so
// that a later call rarely meets files of earlier ones.
std::atomic<unsigned> g_NextUnique{1};

std::u16string Hex(unsigned value) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value);
    return text;
}

} // namespace

extern "C" DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::u16string path;
    bool found = false;
    for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
        if (!found && win32::EnvironmentVariable(name, &path) && !path.empty()) found = true;
    }
    if (!found) path = u"C:\\Windows";
    if (path.back() != u'\\') path += u'\\';
    if (!lpBuffer || nBufferLength <= path.size()) return (DWORD)path.size() + 1;
    std::copy(path.begin(), path.end(), lpBuffer);
    lpBuffer[path.size()] = 0;
    return (DWORD)path.size();
}

extern "C" UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                        LPWSTR lpTempFileName) {
    if (!lpPathName || !lpTempFileName) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::u16string folder(lpPathName);
    if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
    std::u16string prefix = lpPrefixString ? std::u16string(lpPrefixString).substr(0, 3) : std::u16string();
    auto nameOf = [&](unsigned unique) { return folder + prefix + Hex(unique) + u".TMP"; };
    auto answer = [&](const std::u16string& name, unsigned unique) -> UINT {
        std::copy(name.begin(), name.end(), lpTempFileName);
        lpTempFileName[name.size()] = 0;
        return unique;
    };
    if (nameOf(0xFFFF).size() > MAX_PATH - 1) return win32::FailWithError(ERROR_BUFFER_OVERFLOW);
    unsigned unique = uUnique & 0xFFFF;
    if (uUnique) return answer(nameOf(unique), unique);
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return win32::FailWithError(ERROR_DIRECTORY);
    // Numbers from the next one on, each tried once, 0 passed over; one whose file exists is the next one's turn.
    for (unsigned tries = 0; tries < 0xFFFF; tries++) {
        unsigned candidate = g_NextUnique.fetch_add(1) & 0xFFFF;
        if (candidate == 0) continue;
        std::u16string name = nameOf(candidate);
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            SetLastError(ERROR_SUCCESS);
            return answer(name, candidate);
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return win32::FailWithError(error);
    }
    return win32::FailWithError(ERROR_FILE_EXISTS);
}
