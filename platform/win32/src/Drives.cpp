// Drive letters: the links of the calling thread's DOS device directory ("\??", its logon's links before
// the global ones), read with NtOpenSymbolicLinkObject and NtQuerySymbolicLinkObject.
#include "Win32Internal.h"

#include <vector>

namespace {

NTSTATUS OpenDosLink(const std::u16string& name, HANDLE* link) {
    std::u16string path = u"\\??\\" + name;
    UNICODE_STRING counted = win32::Counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return NtOpenSymbolicLinkObject(link, SYMBOLIC_LINK_QUERY, &attributes);
}

bool LetterExists(WCHAR letter) {
    HANDLE link = nullptr;
    if (!NT_SUCCESS(OpenDosLink(std::u16string{letter, u':'}, &link))) return false;
    NtClose(link);
    return true;
}

WCHAR UpperLetter(WCHAR c) { return c >= u'a' && c <= u'z' ? (WCHAR)(c - u'a' + u'A') : c; }

} // namespace

extern "C" DWORD WINAPI GetLogicalDrives(VOID) {
    DWORD drives = 0;
    for (WCHAR letter = u'A'; letter <= u'Z'; letter++) {
        if (LetterExists(letter)) drives |= 1u << (letter - u'A');
    }
    SetLastError(ERROR_SUCCESS);
    return drives;
}

// "X:\" (or "X:"): DRIVE_NO_ROOT_DIR when the letter names nothing. A letter that names a device is
// reported as a fixed drive: the device is not opened, so asking never mounts a file system.
extern "C" UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName) {
    if (!lpRootPathName) return DRIVE_NO_ROOT_DIR; // programs of the machine have no current drive
    std::u16string_view root(lpRootPathName);
    WCHAR letter = root.empty() ? 0 : UpperLetter(root[0]);
    bool form = root.size() >= 2 && letter >= u'A' && letter <= u'Z' && root[1] == u':' &&
                (root.size() == 2 || (root.size() == 3 && root[2] == u'\\'));
    if (!form) return DRIVE_NO_ROOT_DIR;
    return LetterExists(letter) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

// The target of one DOS device name, as a list of one string ending in two NULs; the length written, in
// characters. Listing every name (a null name) is not offered.
extern "C" DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    if (!lpDeviceName || !lpDeviceName[0] || !lpTargetPath) return win32::FailWithError(ERROR_INVALID_PARAMETER);
    HANDLE link = nullptr;
    NTSTATUS status = OpenDosLink(lpDeviceName, &link);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    std::vector<WCHAR> buffer(32768);
    UNICODE_STRING target{0, (USHORT)(buffer.size() * sizeof(WCHAR) - sizeof(WCHAR)), buffer.data()};
    ULONG returned = 0;
    status = NtQuerySymbolicLinkObject(link, &target, &returned);
    NtClose(link);
    if (!NT_SUCCESS(status)) return win32::FailWith(status);
    DWORD characters = target.Length / sizeof(WCHAR);
    if (ucchMax < characters + 2) return win32::FailWithError(ERROR_INSUFFICIENT_BUFFER);
    for (DWORD i = 0; i < characters; i++) lpTargetPath[i] = buffer[i];
    lpTargetPath[characters] = 0;
    lpTargetPath[characters + 1] = 0;
    SetLastError(ERROR_SUCCESS);
    return characters + 2;
}
