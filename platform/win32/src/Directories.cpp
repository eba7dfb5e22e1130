// CreateDirectoryW over NtCreateFile: a new folder, never an existing one (ERROR_ALREADY_EXISTS).
#include "Win32Internal.h"

// Creates exactly one new folder. An existing name fails, and so does a folder whose parent is
// missing, because nothing here creates the parts in between.
extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(lpPathName, &ntPath)) {
        // A null or empty path is reported as not found. A non-empty path that has no drive, UNC
        // or device prefix is reported as an invalid name: "logs\\new" gives ERROR_INVALID_NAME.
        return win32::FailWithError(lpPathName && lpPathName[0] ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
    }
    UNICODE_STRING name = win32::Counted(ntPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    IO_STATUS_BLOCK iosb{};
    // FILE_CREATE makes the call fail rather than open a name that already exists.
    NTSTATUS status = NtCreateFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        // A name that is already taken becomes ERROR_ALREADY_EXISTS. Every other status goes
        // through the general translation.
        return status == STATUS_OBJECT_NAME_COLLISION ? win32::FailWithError(ERROR_ALREADY_EXISTS)
                                                      : win32::FailWith(status);
    }
    // The handle is needed only to create the folder. Closing it leaves the folder in place.
    NtClose(handle);
    return TRUE;
}
