#include "core/PlatformOSUtil.h"

#include <windows.h>

#include <nt/token.h>

#include <cstring>
#include <vector>

namespace {

// BUILTIN\Administrators: S-1-5-32-544.
bool IsAdministratorsSid(const SID* sid) {
    static const UCHAR kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
    return sid->Revision == SID_REVISION && sid->SubAuthorityCount == 2 &&
           std::memcmp(sid->IdentifierAuthority.Value, kNtAuthority, 6) == 0 && sid->SubAuthority[0] == 32 &&
           sid->SubAuthority[1] == 544;
}

constexpr ULONG kGroupEnabled = 0x4;
constexpr ULONG kGroupUseForDenyOnly = 0x10;

} // namespace

// A member when the token (the thread's, else the process's) holds the group enabled and not for deny
// only, as CheckTokenMembership answers; a filtered token holds it for deny only.
bool TPlatformOSUtil::IsAdministrator() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD needed = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed ? needed : sizeof(TOKEN_GROUPS));
    bool member = false;
    if (GetTokenInformation(token, TokenGroups, buffer.data(), (DWORD)buffer.size(), &needed)) {
        auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
        for (ULONG i = 0; i < groups->GroupCount; i++) {
            const SID_AND_ATTRIBUTES& group = groups->Groups[i];
            if (IsAdministratorsSid(static_cast<const SID*>(group.Sid)) && (group.Attributes & kGroupEnabled) &&
                !(group.Attributes & kGroupUseForDenyOnly)) {
                member = true;
            }
        }
    }
    CloseHandle(token);
    return member;
}

// The user's Personalize key says whether applications use the light theme; only an explicit 0 is dark.
bool TPlatformOSUtil::IsDarkTheme() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0, value = 1, size = sizeof(value);
    LSTATUS error = RegQueryValueExW(key, u"AppsUseLightTheme", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value == 0;
}

std::string TPlatformOSUtil::GetUserName() { return {}; }

std::string TPlatformOSUtil::GetComputerName() { return {}; }

std::string TPlatformOSUtil::GetUserDataDir() { return {}; }

std::string TPlatformOSUtil::GetCommonDataDir() { return {}; }

TSize TPlatformOSUtil::GetSmallIconSize() { return TSize{16, 16}; }

int TPlatformOSUtil::GetFirstDayOfWeek() { return 1; }

bool TPlatformOSUtil::GetDiskSpace(const std::string&, int64_t&, int64_t&) { return false; }

bool TPlatformOSUtil::IsFolderWritable(const std::string&) { return false; }

std::string TPlatformOSUtil::ExpandEnvVars(const std::string& S) { return S; }

bool TPlatformOSUtil::GetFileInfo(const std::string&, TDateTime&, TDateTime&, int64_t&) { return false; }
