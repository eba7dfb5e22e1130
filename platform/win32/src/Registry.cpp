// advapi32's registry calls over NtCreateKey, NtOpenKey, NtSetValueKey, NtQueryValueKey, NtDeleteValueKey
// and NtClose. A predefined key is opened afresh for each call that names it (and closed again), so no
// handle of the process is kept behind it.
#include "Win32Internal.h"

#include <winreg.h>

#include <cstring>
#include <vector>

namespace {

using win32::Text;

// "S-1-5-21-..." of the calling process's user.
bool CurrentUserSidText(std::u16string* text) {
    HANDLE token = nullptr;
    if (!NT_SUCCESS(NtOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, 0, &token))) return false;
    alignas(8) uint8_t buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    ULONG needed = 0;
    NTSTATUS status = NtQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &needed);
    NtClose(token);
    if (!NT_SUCCESS(status)) return false;
    const SID* sid = static_cast<const SID*>(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid);
    uint64_t authority = 0;
    for (UCHAR part : sid->IdentifierAuthority.Value) authority = (authority << 8) | part;
    std::string out = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
    for (UCHAR i = 0; i < sid->SubAuthorityCount; i++) out += "-" + std::to_string(sid->SubAuthority[i]);
    text->assign(out.begin(), out.end());
    return true;
}

// The caller's own key under HKEY_USERS; when it does not exist (no hive of that user is loaded), the
// default user's ".DEFAULT", as Windows maps HKEY_CURRENT_USER then. A creation makes the caller's own.
std::u16string CurrentUserKeyPath(const std::u16string& sid, bool create) {
    std::u16string own = u"\\Registry\\User\\" + sid;
    if (create) return own;
    UNICODE_STRING counted = win32::Counted(own);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = NtOpenKey(&key, KEY_QUERY_VALUE, &attributes);
    if (NT_SUCCESS(status)) NtClose(key);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? std::u16string(u"\\Registry\\User\\.DEFAULT") : own;
}

// The NT name of a predefined key (false for a handle of the caller's); a predefined key the machine has
// no root for is an invalid handle.
bool PredefinedKeyPath(HKEY key, std::u16string* path, LSTATUS* error, bool create = false) {
    if ((ULONG_PTR)key < (ULONG_PTR)HKEY_CLASSES_ROOT) return false;
    *error = ERROR_SUCCESS;
    if (key == HKEY_LOCAL_MACHINE) {
        *path = u"\\Registry\\Machine";
    } else if (key == HKEY_USERS) {
        *path = u"\\Registry\\User";
    } else if (key == HKEY_CLASSES_ROOT) {
        *path = u"\\Registry\\Machine\\Software\\Classes";
    } else if (key == HKEY_CURRENT_USER) {
        std::u16string sid;
        if (!CurrentUserSidText(&sid)) {
            *error = ERROR_INVALID_HANDLE;
            return true;
        }
        *path = CurrentUserKeyPath(sid, create);
    } else {
        *error = ERROR_INVALID_HANDLE;
    }
    return true;
}

LSTATUS ErrorOf(NTSTATUS status) { return (LSTATUS)RtlNtStatusToDosError(status); }

// Opens (or, with create, creates) one key: an NT path when root is NULL, else a name below root.
NTSTATUS OpenOne(HANDLE root, const std::u16string& name, ACCESS_MASK access, bool create, ULONG options,
                 PUNICODE_STRING keyClass, HANDLE* key, ULONG* disposition) {
    UNICODE_STRING counted = win32::Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, root, nullptr);
    if (!create) return NtOpenKey(key, access, &attributes);
    return NtCreateKey(key, access, &attributes, 0, keyClass, options, disposition);
}

// A handle to the key the call names: a predefined key opened for this call (closed by the caller when
// *opened), or the caller's own handle.
LSTATUS KeyHandle(HKEY key, ACCESS_MASK access, HANDLE* handle, bool* opened) {
    std::u16string path;
    LSTATUS error;
    *opened = false;
    if (!PredefinedKeyPath(key, &path, &error)) {
        *handle = (HANDLE)key;
        return ERROR_SUCCESS;
    }
    if (error != ERROR_SUCCESS) return error;
    NTSTATUS status = OpenOne(nullptr, path, access, false, 0, nullptr, handle, nullptr);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    *opened = true;
    return ERROR_SUCCESS;
}

// The key components of a sub-key path, empty ones left out.
std::vector<std::u16string> Components(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    (void)ulOptions;
    ACCESS_MASK access = samDesired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    std::u16string path;
    LSTATUS error;
    HANDLE root = nullptr;
    std::u16string name = Text(lpSubKey);
    if (PredefinedKeyPath(hKey, &path, &error)) {
        if (error != ERROR_SUCCESS) return error;
        if (!name.empty()) path += u"\\" + name;
    } else {
        root = (HANDLE)hKey;
        path = name;
    }
    HANDLE key = nullptr;
    NTSTATUS status = OpenOne(root, path, access, false, 0, nullptr, &key, nullptr);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    *phkResult = (HKEY)key;
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                          REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
    (void)lpSecurityAttributes;
    if (!phkResult || Reserved) return ERROR_INVALID_PARAMETER;
    ACCESS_MASK access = samDesired & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    ULONG options = dwOptions & REG_OPTION_VOLATILE;
    // The start: the predefined key's own key, opened for what the caller may do there (a user's key is
    // made on first use), or the caller's handle; the keys below are created relative to it.
    std::u16string path;
    LSTATUS error;
    HANDLE current = nullptr;
    bool owned = false;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    if (PredefinedKeyPath(hKey, &path, &error, true)) {
        if (error != ERROR_SUCCESS) return error;
        NTSTATUS status = OpenOne(nullptr, path, MAXIMUM_ALLOWED, true, 0, nullptr, &current, nullptr);
        if (!NT_SUCCESS(status)) return ErrorOf(status);
        owned = true;
    } else {
        current = (HANDLE)hKey;
    }
    std::vector<std::u16string> parts = Components(Text(lpSubKey));
    if (parts.empty()) {
        // The key itself, through a handle of its own.
        HANDLE key = nullptr;
        NTSTATUS status = OpenOne(current, u"", access, false, 0, nullptr, &key, nullptr);
        if (owned) NtClose(current);
        if (!NT_SUCCESS(status)) return ErrorOf(status);
        *phkResult = (HKEY)key;
        if (lpdwDisposition) *lpdwDisposition = disposition;
        return ERROR_SUCCESS;
    }
    std::u16string className = Text(lpClass);
    UNICODE_STRING counted = win32::Counted(className);
    // The whole path at once first, as the system does: keys on the way that exist are only passed
    // through (no right to create below them is asked); only a missing one makes the walk below needed.
    std::u16string whole;
    for (const std::u16string& part : parts) whole += (whole.empty() ? u"" : u"\\") + part;
    HANDLE direct = nullptr;
    NTSTATUS first =
        OpenOne(current, whole, access, true, options, lpClass ? &counted : nullptr, &direct, &disposition);
    if (first != STATUS_OBJECT_NAME_NOT_FOUND) {
        if (owned) NtClose(current);
        if (!NT_SUCCESS(first)) return ErrorOf(first);
        *phkResult = (HKEY)direct;
        if (lpdwDisposition) *lpdwDisposition = disposition;
        return ERROR_SUCCESS;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        bool last = i + 1 == parts.size();
        HANDLE next = nullptr;
        NTSTATUS status = OpenOne(current, parts[i], last ? access : KEY_CREATE_SUB_KEY, true, options,
                                  last && lpClass ? &counted : nullptr, &next, &disposition);
        if (owned) NtClose(current);
        if (!NT_SUCCESS(status)) return ErrorOf(status);
        current = next;
        owned = true;
    }
    *phkResult = (HKEY)current;
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData) {
    if (Reserved || (cbData && !lpData)) return ERROR_INVALID_PARAMETER;
    HANDLE key;
    bool opened;
    LSTATUS error = KeyHandle(hKey, KEY_SET_VALUE, &key, &opened);
    if (error != ERROR_SUCCESS) return error;
    std::u16string name = Text(lpValueName);
    UNICODE_STRING counted = win32::Counted(name);
    NTSTATUS status = NtSetValueKey(key, &counted, 0, dwType, const_cast<BYTE*>(lpData), cbData);
    if (opened) NtClose(key);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    HANDLE key;
    bool opened;
    LSTATUS error = KeyHandle(hKey, KEY_QUERY_VALUE, &key, &opened);
    if (error != ERROR_SUCCESS) return error;
    std::u16string name = Text(lpValueName);
    UNICODE_STRING counted = win32::Counted(name);
    const ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    std::vector<uint8_t> record(header + (lpData ? *lpcbData : 0) + 16);
    NTSTATUS status;
    for (;;) {
        ULONG needed = 0;
        status =
            NtQueryValueKey(key, &counted, KeyValuePartialInformation, record.data(), (ULONG)record.size(), &needed);
        if ((status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) || needed <= record.size()) break;
        record.resize(needed);
    }
    if (opened) NtClose(key);
    if (!NT_SUCCESS(status)) return ErrorOf(status);
    auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(record.data());
    if (lpType) *lpType = value->Type;
    if (!lpcbData) return ERROR_SUCCESS;
    DWORD room = *lpcbData;
    *lpcbData = value->DataLength;
    if (!lpData) return ERROR_SUCCESS;
    if (room < value->DataLength) return ERROR_MORE_DATA;
    std::memcpy(lpData, record.data() + header, value->DataLength);
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    HANDLE key;
    bool opened;
    LSTATUS error = KeyHandle(hKey, KEY_SET_VALUE, &key, &opened);
    if (error != ERROR_SUCCESS) return error;
    std::u16string name = Text(lpValueName);
    UNICODE_STRING counted = win32::Counted(name);
    NTSTATUS status = NtDeleteValueKey(key, &counted);
    if (opened) NtClose(key);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if ((ULONG_PTR)hKey >= (ULONG_PTR)HKEY_CLASSES_ROOT) return ERROR_SUCCESS; // a predefined key stays open
    if (!hKey) return ERROR_INVALID_HANDLE;
    NTSTATUS status = NtClose((HANDLE)hKey);
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ErrorOf(status);
}
