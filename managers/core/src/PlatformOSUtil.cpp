#include "core/PlatformOSUtil.h"

#include <windows.h>

#include <nt/token.h>
#include <shlwapi.h>

#include <core/OSError.h>
#include <core/Text.h>

#include <cstring>
#include <vector>

namespace {

// A special folder, made when missing, without a trailing backslash; empty when the system has none.
std::string SpecialFolder(int csidl) {
    WCHAR path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    std::u16string folder = path;
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    return Utf16ToUtf8(folder);
}

// Days from 1899-12-30 to the date, in the proleptic Gregorian calendar.
int64_t DaysOfDate(int year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = (unsigned)(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t sinceUnixEpoch = era * 146097 + (int64_t)dayOfEra - 719468;
    return sinceUnixEpoch + 25569; // 1970-01-01 is day 25569
}

// A file time (UTC) as a local date and time: the date as the whole days, the time of day as the fraction,
// which for dates before 1899-12-30 counts towards the earlier day as the date-time type has it.
bool LocalDateTime(const FILETIME& utc, TDateTime* value) {
    FILETIME local{};
    SYSTEMTIME t{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return false;
    double days = (double)DaysOfDate(t.wYear, t.wMonth, t.wDay);
    double time = (t.wHour * 3600000.0 + t.wMinute * 60000.0 + t.wSecond * 1000.0 + t.wMilliseconds) / 86400000.0;
    *value = days >= 0 ? days + time : days - time;
    return true;
}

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

std::string TPlatformOSUtil::GetUserName() {
    WCHAR name[257];
    DWORD size = 257;
    return GetUserNameW(name, &size) ? Utf16ToUtf8(name) : std::string();
}

std::string TPlatformOSUtil::GetComputerName() {
    WCHAR name[16];
    DWORD size = 16;
    return GetComputerNameW(name, &size) ? Utf16ToUtf8(std::u16string(name, size)) : std::string();
}

std::string TPlatformOSUtil::GetUserDataDir() { return SpecialFolder(CSIDL_APPDATA); }

std::string TPlatformOSUtil::GetCommonDataDir() { return SpecialFolder(CSIDL_COMMON_APPDATA); }

TSize TPlatformOSUtil::GetSmallIconSize() {
    return TSize{GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)};
}

// The locale's digit 0 (Monday) to 6 (Sunday), answered from 1.
int TPlatformOSUtil::GetFirstDayOfWeek() {
    char day[2] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, day, 2) == 0) return 1;
    return day[0] >= '0' && day[0] <= '6' ? day[0] - '0' + 1 : 1;
}

bool TPlatformOSUtil::GetDiskSpace(const std::string& Path, int64_t& FreeBytes, int64_t& TotalBytes) {
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(Utf8ToUtf16(Path).c_str(), &available, &total, nullptr)) return false;
    FreeBytes = (int64_t)available.QuadPart;
    TotalBytes = (int64_t)total.QuadPart;
    return true;
}

// A file the system names and makes in the folder, deleted again: a folder where none can be made is not
// writable; one whose file cannot be deleted is an error.
bool TPlatformOSUtil::IsFolderWritable(const std::string& Path) {
    WCHAR program[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) program[0] = 0;
    WCHAR name[MAX_PATH];
    if (GetTempFileNameW(Utf8ToUtf16(Path).c_str(), PathFindFileNameW(program), 0, name) == 0) return false;
    if (!DeleteFileW(name)) throw EOSError::FromLastError();
    return true;
}

// A result longer than the usual buffer is asked for again with the size the system needs.
std::string TPlatformOSUtil::ExpandEnvVars(const std::string& S) {
    std::u16string source = Utf8ToUtf16(S);
    std::vector<WCHAR> buffer(261);
    DWORD needed = ExpandEnvironmentStringsW(source.c_str(), buffer.data(), (DWORD)buffer.size());
    if (needed > buffer.size()) {
        buffer.resize(needed);
        needed = ExpandEnvironmentStringsW(source.c_str(), buffer.data(), (DWORD)buffer.size());
    }
    if (needed == 0 || needed > buffer.size()) return S;
    return Utf16ToUtf8(buffer.data());
}

bool TPlatformOSUtil::GetFileInfo(const std::string& Path, TDateTime& Created, TDateTime& Modified, int64_t& Size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8ToUtf16(Path).c_str(), GetFileExInfoStandard, &data)) return false;
    TDateTime created = 0, modified = 0;
    if (!LocalDateTime(data.ftCreationTime, &created) || !LocalDateTime(data.ftLastWriteTime, &modified)) return false;
    Created = created;
    Modified = modified;
    Size = (int64_t)(((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow);
    return true;
}
