// GetDiskFreeSpaceExW: the size information of the volume a folder lies on (NtQueryVolumeInformationFile,
// FileFsFullSizeInformation, else FileFsSizeInformation) in bytes.
#include "Win32Internal.h"

#include <fileapi.h>

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    if (!lpDirectoryName) return win32::FailWithError(ERROR_PATH_NOT_FOUND); // no current folder
    std::u16string folder(lpDirectoryName);
    // "X:" names the drive's root: a program of the machine has no current folder on it.
    if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
    std::u16string ntPath;
    if (!win32::DosPathToNtPath(folder.c_str(), &ntPath))
        return win32::FailWithError(folder.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    HANDLE handle = nullptr;
    NTSTATUS status = win32::OpenShared(ntPath, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
    IO_STATUS_BLOCK iosb{};
    // A folder that is not there is a path not found, whichever part of it is missing.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return win32::FailWithError(ERROR_PATH_NOT_FOUND);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    FILE_FS_FULL_SIZE_INFORMATION full{};
    status = NtQueryVolumeInformationFile(handle, &iosb, &full, sizeof(full), FileFsFullSizeInformation);
    if (status == STATUS_INVALID_INFO_CLASS || status == STATUS_INVALID_PARAMETER) {
        FILE_FS_SIZE_INFORMATION size{};
        status = NtQueryVolumeInformationFile(handle, &iosb, &size, sizeof(size), FileFsSizeInformation);
        full.TotalAllocationUnits = size.TotalAllocationUnits;
        full.CallerAvailableAllocationUnits = full.ActualAvailableAllocationUnits = size.AvailableAllocationUnits;
        full.SectorsPerAllocationUnit = size.SectorsPerAllocationUnit;
        full.BytesPerSector = size.BytesPerSector;
    }
    NtClose(handle);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    ULONGLONG unit = (ULONGLONG)full.SectorsPerAllocationUnit * full.BytesPerSector;
    if (lpFreeBytesAvailableToCaller)
        lpFreeBytesAvailableToCaller->QuadPart = (ULONGLONG)full.CallerAvailableAllocationUnits.QuadPart * unit;
    if (lpTotalNumberOfBytes) lpTotalNumberOfBytes->QuadPart = (ULONGLONG)full.TotalAllocationUnits.QuadPart * unit;
    if (lpTotalNumberOfFreeBytes)
        lpTotalNumberOfFreeBytes->QuadPart = (ULONGLONG)full.ActualAvailableAllocationUnits.QuadPart * unit;
    return TRUE;
}
