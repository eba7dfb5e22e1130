// GetModuleFileNameW of the program itself, from the machine's record of the process's program file.
#include "Win32Internal.h"

#include <vector>

// Answers only for a null hModule, the program itself; any other handle fails with
// ERROR_MOD_NOT_FOUND.
extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (hModule) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    ULONG needed = 0;
    // A first call with no buffer learns the size; anything but STATUS_INFO_LENGTH_MISMATCH,
    // success included, fails.
    NTSTATUS status = NtQueryInformationProcess(NtCurrentProcess(), ProcessImageFileNameWin32, nullptr, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH || needed < sizeof(UNICODE_STRING)) {
        win32::FailWith(NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
        return 0;
    }
    std::vector<UCHAR> buffer(needed);
    status = NtQueryInformationProcess(NtCurrentProcess(), ProcessImageFileNameWin32, buffer.data(), needed, &needed);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return 0;
    }
    // Buffer points into buffer, so name is usable only while buffer lives.
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    // Length counts bytes, hence the division.
    const DWORD length = name->Length / sizeof(WCHAR);
    if (length == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (nSize == 0 || !lpFilename) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Truncates to nSize - 1 characters: a 20-character path with nSize 10 copies 9 plus a
    // terminator and returns 10 with ERROR_INSUFFICIENT_BUFFER.
    const DWORD copied = length < nSize ? length : nSize - 1;
    for (DWORD i = 0; i < copied; i++) lpFilename[i] = name->Buffer[i];
    lpFilename[copied] = 0;
    if (copied < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    return length;
}
