// CopyFileW over NtCreateFile, NtReadFile and NtWriteFile: the data of the file (not its streams,
// attributes or descriptor) into a new or overwritten file; a copy that fails half-way is deleted.
#include "Win32Internal.h"

#include <vector>

namespace {

// The buffer of this size is allocated once per copy and reused for every read.
constexpr DWORD kChunk = 256 * 1024;

} // namespace

extern "C" BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    // Other handles may still read the source during the copy but not write it.
    HANDLE source = CreateFileW(lpExistingFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    // With bFailIfExists, CREATE_NEW makes an existing target fail. Otherwise the target is
    // replaced. A share mode of 0 keeps other opens out while the copy runs.
    HANDLE target = CreateFileW(lpNewFileName, GENERIC_WRITE, 0, nullptr, bFailIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        // The error is saved before CloseHandle can overwrite the last error.
        DWORD error = GetLastError();
        CloseHandle(source);
        return win32::FailWithError(error);
    }
    std::vector<unsigned char> buffer(kChunk);
    DWORD error = ERROR_SUCCESS;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(source, buffer.data(), kChunk, &read, nullptr)) {
            error = GetLastError();
            break;
        }
        if (read == 0) break;
        IO_STATUS_BLOCK iosb{};
        NTSTATUS status = NtWriteFile(target, nullptr, nullptr, nullptr, &iosb, buffer.data(), read, nullptr, nullptr);
        // A write that succeeds but stores fewer bytes than were read is reported as a full disk.
        if (!NT_SUCCESS(status) || iosb.Information != read) {
            error = NT_SUCCESS(status) ? ERROR_DISK_FULL : RtlNtStatusToDosError(status);
            break;
        }
    }
    // Both handles are closed before the deletion, because the target's share mode of 0 would
    // otherwise block DeleteFileW's own open.
    CloseHandle(source);
    CloseHandle(target);
    if (error != ERROR_SUCCESS) {
        // Only the partial target is removed. A failure to delete it is ignored, and the copy
        // error is what gets reported.
        DeleteFileW(lpNewFileName);
        return win32::FailWithError(error);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
