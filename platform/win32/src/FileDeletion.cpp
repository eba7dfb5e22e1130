// DeleteFileW over NtOpenFile (delete on close), and MoveFileExW: a move now (FileMoves.cpp) or a deletion at
// the next boot, through the Session
// Manager's PendingFileRenameOperations, which the machine carries out before its drivers start. The
// Session Manager's key is the system's: only administrators may schedule.
#include "Win32Internal.h"

#include <cstring>
#include <vector>

namespace {

const char16_t kSessionManager[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager";
const char16_t kPendingOperations[] = u"PendingFileRenameOperations";

// The operations already scheduled: the value's strings without the closing empty string.
std::u16string ScheduledOperations(HANDLE key) {
    std::u16string nameText = kPendingOperations;
    UNICODE_STRING name = win32::Counted(nameText);
    ULONG length = 0;
    NTSTATUS status = NtQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return {};
    std::vector<unsigned char> buffer(length);
    if (!NT_SUCCESS(NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(), length, &length))) return {};
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (value->Type != REG_MULTI_SZ) return {};
    std::u16string text(value->DataLength / 2, u'\0');
    std::memcpy(text.data(), value->Data, text.size() * 2);
    // Every pair ends with its target's terminator; the closing empty string goes.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

BOOL ScheduleDeletion(LPCWSTR path) {
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(path, &ntPath)) return win32::FailWithError(ERROR_INVALID_NAME);
    std::u16string keyPath = kSessionManager;
    UNICODE_STRING keyName = win32::Counted(keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status =
        NtCreateKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    // The pair: the file, then the empty target of a deletion; then the closing empty string.
    std::u16string operations = ScheduledOperations(key) + ntPath + u'\0' + u'\0' + u'\0';
    std::u16string nameText = kPendingOperations;
    UNICODE_STRING name = win32::Counted(nameText);
    status = NtSetValueKey(key, &name, 0, REG_MULTI_SZ, operations.data(), (ULONG)(operations.size() * 2));
    NtClose(key);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

} // namespace

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(lpFileName, &ntPath))
        return win32::FailWithError(lpFileName && lpFileName[0] ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
    HANDLE handle = nullptr;
    NTSTATUS status =
        win32::OpenShared(ntPath, DELETE | SYNCHRONIZE,
                          FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    NtClose(handle);
    return TRUE;
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (!lpExistingFileName) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // Moves happen now, within a volume: none at the boot and none by copying.
    if (!(dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT)) {
        if (!lpNewFileName) return win32::FailWithError(ERROR_INVALID_PARAMETER);
        if (dwFlags & MOVEFILE_COPY_ALLOWED) return win32::FailWithError(ERROR_NOT_SUPPORTED);
        return win32::MoveFileWithin(lpExistingFileName, lpNewFileName, dwFlags & MOVEFILE_REPLACE_EXISTING);
    }
    if (lpNewFileName) return win32::FailWithError(ERROR_NOT_SUPPORTED);
    return ScheduleDeletion(lpExistingFileName);
}
