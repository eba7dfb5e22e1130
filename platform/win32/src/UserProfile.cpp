// Registry values read whole, the user behind a token (its SID looked up in the machine's accounts,
// HKEY_LOCAL_MACHINE "SAM\Names", a name per relative id) and the user's profile folder.
#include "UserProfile.h"

#include <vector>

namespace win32 {

// Queries the size first, then reads only when the type is text; a value that grows between the
// two queries makes the second one fail, and the call returns false.
bool ReadRegistryText(HKEY root, LPCWSTR subKey, LPCWSTR name, std::u16string* text, DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD kind = 0, size = 0;
    LSTATUS error = RegQueryValueExW(key, name, nullptr, &kind, nullptr, &size);
    // The length in WCHARs is rounded down, and one more is added so that an odd byte count still
    // fits: 9 bytes give 5 units, which is 10 bytes.
    std::vector<WCHAR> data(size / sizeof(WCHAR) + 1);
    if (error == ERROR_SUCCESS && (kind == REG_SZ || kind == REG_EXPAND_SZ))
        error = RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS || (kind != REG_SZ && kind != REG_EXPAND_SZ)) return false;
    // The text stops at the first NUL or at the end of the data, so a value stored with or without
    // its terminator gives the same text.
    size_t length = 0;
    while (length < size / sizeof(WCHAR) && data[length]) length++;
    text->assign(data.data(), length);
    if (type) *type = kind;
    return true;
}

bool ReadRegistryNumber(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD kind = 0, number = 0, size = sizeof(number);
    LSTATUS error = RegQueryValueExW(key, name, nullptr, &kind, reinterpret_cast<BYTE*>(&number), &size);
    RegCloseKey(key);
    // A REG_DWORD of any length other than four bytes is refused.
    if (error != ERROR_SUCCESS || kind != REG_DWORD || size != sizeof(number)) return false;
    *value = number;
    return true;
}

DWORD UserOfToken(HANDLE token, UserAccount* user) {
    HANDLE own = nullptr;
    if (!token) {
        NTSTATUS status = NtOpenThreadTokenEx(NtCurrentThread(), TOKEN_QUERY, TRUE, 0, &own);
        // STATUS_NO_TOKEN means the thread has no impersonation token, so the process's token is
        // opened instead.
        if (status == STATUS_NO_TOKEN) status = NtOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, 0, &own);
        if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    }
    // Room for TOKEN_USER and the largest SID, aligned for the pointer that TOKEN_USER holds.
    alignas(8) uint8_t buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    ULONG needed = 0;
    NTSTATUS status = NtQueryInformationToken(own ? own : token, TokenUser, buffer, sizeof(buffer), &needed);
    // Closed before the SID is read, because the SID was copied into buffer and no longer needs
    // the token.
    if (own) NtClose(own);
    if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
    const SID* sid = static_cast<const SID*>(reinterpret_cast<const ::TOKEN_USER*>(buffer)->User.Sid);
    static const UCHAR kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
    bool nt = std::equal(std::begin(kNtAuthority), std::end(kNtAuthority), sid->IdentifierAuthority.Value);
    // S-1-5-18, the NT authority with the single sub-authority 18, is the machine's own account.
    if (nt && sid->SubAuthorityCount == 1 && sid->SubAuthority[0] == 18) {
        *user = UserAccount{u"SYSTEM", true};
        return ERROR_SUCCESS;
    }
    // A local account: S-1-5-21-<machine>-<relative id>.
    if (!nt || sid->SubAuthorityCount != 5 || sid->SubAuthority[0] != 21) return ERROR_NONE_MAPPED;
    // The relative id in decimal names the value under SAM\Names; for S-1-5-21-x-y-z-1001 that
    // value is "1001", its ASCII digits widened to UTF-16 one by one.
    std::string rid = std::to_string(sid->SubAuthority[4]);
    std::u16string name;
    if (!ReadRegistryText(HKEY_LOCAL_MACHINE, u"SAM\\Names", std::u16string(rid.begin(), rid.end()).c_str(), &name) ||
        name.empty()) {
        return ERROR_NONE_MAPPED;
    }
    *user = UserAccount{name, false};
    return ERROR_SUCCESS;
}

std::u16string ProfileFolder(const UserAccount& user) {
    return user.System ? u"C:\\Windows\\system32\\config\\systemprofile" : u"C:\\Users\\" + user.Name;
}

} // namespace win32
