// GetVolumeInformationW: the label, serial number, longest name part, flags and file-system name of the
// volume whose root folder is given, from the file system mounted on it (NtQueryVolumeInformationFile,
// FileFsVolumeInformation and FileFsAttributeInformation on the root folder).
#include "Win32Internal.h"

#include <fileapi.h>

#include <cstddef>
#include <vector>

namespace {

constexpr ULONG kNameUnits = MAX_PATH + 1;

// One volume-information class into a buffer large enough for its name.
NTSTATUS Query(HANDLE handle, FS_INFORMATION_CLASS what, size_t header, std::vector<UCHAR>* buffer) {
    buffer->assign(header + kNameUnits * sizeof(WCHAR), 0);
    IO_STATUS_BLOCK iosb{};
    return NtQueryVolumeInformationFile(handle, &iosb, buffer->data(), (ULONG)buffer->size(), what);
}

// Copies a name and its terminator into the caller's buffer of `units` characters; a name that does not fit
// is ERROR_BAD_LENGTH.
bool CopyName(const WCHAR* name, ULONG bytes, LPWSTR out, DWORD units) {
    if (!out) return true;
    const ULONG length = bytes / sizeof(WCHAR);
    if (length + 1 > units) return false;
    std::copy(name, name + length, out);
    out[length] = 0;
    return true;
}

} // namespace

extern "C" BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                             LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                             LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                             DWORD nFileSystemNameSize) {
    if (!lpRootPathName) return win32::FailWithError(ERROR_PATH_NOT_FOUND); // no current folder
    const std::u16string root(lpRootPathName);
    // A root folder, written with its trailing backslash.
    std::u16string ntPath;
    if (root.empty() || (root.back() != u'\\' && root.back() != u'/') || !win32::DosPathToNtPath(root.c_str(), &ntPath))
        return win32::FailWithError(ERROR_INVALID_NAME);
    HANDLE handle = nullptr;
    NTSTATUS status = win32::OpenShared(ntPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &handle);
    // A drive or root that is not there is a path not found.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return win32::FailWithError(ERROR_PATH_NOT_FOUND);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    std::vector<UCHAR> volume, attributes;
    constexpr size_t kVolumeHeader = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
    constexpr size_t kAttributeHeader = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
    status = Query(handle, FileFsVolumeInformation, kVolumeHeader, &volume);
    if (NT_SUCCESS(status)) status = Query(handle, FileFsAttributeInformation, kAttributeHeader, &attributes);
    NtClose(handle);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    const auto* v = reinterpret_cast<const FILE_FS_VOLUME_INFORMATION*>(volume.data());
    const auto* a = reinterpret_cast<const FILE_FS_ATTRIBUTE_INFORMATION*>(attributes.data());
    if (!CopyName(v->VolumeLabel, v->VolumeLabelLength, lpVolumeNameBuffer, nVolumeNameSize) ||
        !CopyName(a->FileSystemName, a->FileSystemNameLength, lpFileSystemNameBuffer, nFileSystemNameSize))
        return win32::FailWithError(ERROR_BAD_LENGTH);
    if (lpVolumeSerialNumber) *lpVolumeSerialNumber = v->VolumeSerialNumber;
    if (lpMaximumComponentLength) *lpMaximumComponentLength = (DWORD)a->MaximumComponentNameLength;
    if (lpFileSystemFlags) *lpFileSystemFlags = a->FileSystemAttributes;
    return TRUE;
}
