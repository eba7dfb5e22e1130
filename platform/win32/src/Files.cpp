// CreateFileW, ReadFile, WriteFile, GetFileSizeEx, CloseHandle and GetFileAttributesW over NtCreateFile,
// NtReadFile, NtWriteFile, NtClose, NtOpenFile and NtQueryInformationFile. Handles are synchronous: overlapped I/O is not offered.
#include "Win32Internal.h"

// These are the flag bits of dwFlagsAndAttributes that CreateFileW reads. They all sit above the
// attribute bits passed on to NtCreateFile.
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

namespace {

// Pairs a Win32 creation disposition with the NtCreateFile disposition it becomes.
struct Disposition {
    DWORD Win32;
    ULONG Nt;
};
// CreateFileW accepts no disposition outside these five entries.
const Disposition kDispositions[] = {
    {CREATE_NEW, FILE_CREATE},   {CREATE_ALWAYS, FILE_OVERWRITE_IF},  {OPEN_EXISTING, FILE_OPEN},
    {OPEN_ALWAYS, FILE_OPEN_IF}, {TRUNCATE_EXISTING, FILE_OVERWRITE},
};

} // namespace

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    std::u16string ntPath;
    // A null or empty name gives ERROR_PATH_NOT_FOUND, and any other name that cannot be converted
    // gives ERROR_INVALID_NAME, as in GetFileAttributesW.
    if (!win32::DosPathToNtPath(lpFileName, &ntPath)) {
        SetLastError(lpFileName && lpFileName[0] ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const Disposition* disposition = nullptr;
    for (const Disposition& d : kDispositions) {
        if (d.Win32 == dwCreationDisposition) disposition = &d;
    }
    // Refused here: an unknown disposition, any template handle, and overlapped I/O, since every
    // handle made here is synchronous.
    if (!disposition || hTemplateFile || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Synchronous non-alertable I/O makes NtReadFile and NtWriteFile wait and advance the file
    // position. ReadFile and WriteFile rely on this because they pass no byte offset.
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
    // Without backup semantics, FILE_NON_DIRECTORY_FILE makes opening a directory fail; with them,
    // a directory may be opened.
    if (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)
        options |= FILE_OPEN_FOR_BACKUP_INTENT;
    else
        options |= FILE_NON_DIRECTORY_FILE;
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) options |= FILE_WRITE_THROUGH;
    if (dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) options |= FILE_NO_INTERMEDIATE_BUFFERING;
    UNICODE_STRING name = win32::Counted(ntPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // Of the security attributes, only inheritance is used; no security descriptor is passed to
    // NtCreateFile.
    if (lpSecurityAttributes && lpSecurityAttributes->bInheritHandle) attributes.Attributes |= OBJ_INHERIT;
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    // SYNCHRONIZE is required by the synchronous option above, and FILE_READ_ATTRIBUTES is added
    // to whatever the caller asked for. The 0x7FFF mask keeps the low attribute bits and drops the
    // flag bits defined at the top.
    NTSTATUS status =
        NtCreateFile(&handle, dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &iosb, nullptr,
                     dwFlagsAndAttributes & 0x7FFF, dwShareMode, disposition->Nt, options, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        // A file that must be new but exists has its own code.
        if (status == STATUS_OBJECT_NAME_COLLISION && dwCreationDisposition == CREATE_NEW)
            SetLastError(ERROR_FILE_EXISTS);
        else
            win32::FailWith(status);
        return INVALID_HANDLE_VALUE;
    }
    // Creations that may find the file report whether it was there.
    bool existed = iosb.Information == FILE_OPENED || iosb.Information == FILE_OVERWRITTEN;
    // Only CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS, and they still return the
    // handle. Every other success clears the last error. For example, OPEN_ALWAYS on an existing
    // file gets FILE_OPENED, so the last error becomes ERROR_ALREADY_EXISTS.
    bool reports = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    SetLastError(reports && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped) {
    // The count is zeroed first so that every failure path reports no bytes read.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (lpOverlapped) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    IO_STATUS_BLOCK iosb{};
    // With no byte offset, the read starts at the handle's current position and moves it forward.
    NTSTATUS status =
        NtReadFile(hFile, nullptr, nullptr, nullptr, &iosb, lpBuffer, nNumberOfBytesToRead, nullptr, nullptr);
    // The end of the file is a read of no bytes.
    if (status == STATUS_END_OF_FILE) return TRUE;
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = (DWORD)iosb.Information;
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    // The count is zeroed first so that every failure path reports no bytes written.
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = NtWriteFile(hFile, nullptr, nullptr, nullptr, &iosb, const_cast<LPVOID>(lpBuffer),
                                  nNumberOfBytesToWrite, nullptr, nullptr);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    // The count is stored before the short-write check, so a caller whose write came up short
    // still learns how many bytes reached the file.
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = (DWORD)iosb.Information;
    // A short write is a full volume, as Windows reports it.
    if (iosb.Information != nNumberOfBytesToWrite) return win32::FailWithError(ERROR_DISK_FULL);
    return TRUE;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    if (!lpFileSize) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK iosb{};
    // EndOfFile is the file's logical size in bytes, not the space allocated for it.
    NTSTATUS status = NtQueryInformationFile(hFile, &iosb, &standard, sizeof(standard), FileStandardInformation);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    *lpFileSize = standard.EndOfFile;
    return TRUE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Every handle goes to NtClose, whatever kind of object it names.
    NTSTATUS status = NtClose(hObject);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(lpFileName, &ntPath)) {
        SetLastError(lpFileName && lpFileName[0] ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    HANDLE handle = nullptr;
    // Backup intent lets a directory's attributes be read as well as a file's.
    NTSTATUS status = win32::OpenShared(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
    IO_STATUS_BLOCK iosb{};
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return INVALID_FILE_ATTRIBUTES;
    }
    FILE_BASIC_INFORMATION basic{};
    status = NtQueryInformationFile(handle, &iosb, &basic, sizeof(basic), FileBasicInformation);
    // The handle is closed before the status is checked, so it is released on both paths.
    NtClose(handle);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return INVALID_FILE_ATTRIBUTES;
    }
    return basic.FileAttributes;
}
