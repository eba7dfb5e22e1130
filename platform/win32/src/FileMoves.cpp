// MoveFileExW's move of a file now: the file is opened for deletion and renamed by its file system
// (FileRenameInformation with the new NT name), which refuses a name on another volume.
#include "Win32Internal.h"

#include <nt/fileinfo.h>

#include <cstring>
#include <vector>

BOOL win32::MoveFileWithin(LPCWSTR existing, LPCWSTR target, bool replace) {
    std::u16string sourcePath, targetPath;
    if (!DosPathToNtPath(existing, &sourcePath) || !DosPathToNtPath(target, &targetPath))
        return FailWithError(ERROR_INVALID_NAME);
    HANDLE handle = nullptr;
    NTSTATUS status = OpenShared(sourcePath, DELETE | SYNCHRONIZE,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
    IO_STATUS_BLOCK iosb{};
    if (!NT_SUCCESS(status)) return FailWith(status);

    const ULONG bytes = (ULONG)(targetPath.size() * sizeof(WCHAR));
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes + sizeof(WCHAR));
    auto* rename = reinterpret_cast<PFILE_RENAME_INFORMATION>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = bytes;
    std::memcpy(rename->FileName, targetPath.data(), bytes);
    status = NtSetInformationFile(handle, &iosb, rename, (ULONG)buffer.size(), FileRenameInformation);
    NtClose(handle);
    if (!NT_SUCCESS(status)) return FailWith(status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
