// What the Win32 calls share: the NT system calls and types they are written over, status translation into
// the thread's last error, and DOS names turned into NT names.
#pragma once

#include <wdm.h>

#include <ntddk.h>
#include <windows.h>
#include <winternl.h>

#include <string>

namespace win32 {

// Sets the thread's last error from a failed status and returns FALSE.
BOOL FailWith(NTSTATUS status);
// Sets the last error and returns FALSE.
BOOL FailWithError(DWORD error);

// The NT name of a DOS path: "\\.\X" and "\\?\X" become "\??\X", "X:\..." becomes "\??\X:\...", a UNC path
// "\\server\share" becomes "\??\UNC\server\share"; forward slashes count as backslashes outside "\\?\".
// A relative or empty path has no NT name (false).
bool DosPathToNtPath(LPCWSTR path, std::u16string* ntPath);

// MoveFileExW's move of a file within its volume (FileMoves.cpp): the new name replaces an existing file
// only when `replace` is set.
BOOL MoveFileWithin(LPCWSTR existing, LPCWSTR target, bool replace);

// The text of a wide string; a null pointer is empty.
inline std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

// A counted view of a string for OBJECT_ATTRIBUTES.
UNICODE_STRING Counted(const std::u16string& text);

// NtOpenFile of an NT path, its name case-insensitive, sharing read, write and delete with other opens, for
// `access` with the open `options`; the open's status.
NTSTATUS OpenShared(const std::u16string& ntPath, ACCESS_MASK access, ULONG options, HANDLE* handle);

} // namespace win32
