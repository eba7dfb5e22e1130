// What the calls about users, folders and the environment share: registry values read whole, the user a
// token stands for, and that user's profile folder.
#pragma once

#include "Win32Internal.h"

#include <winreg.h>

#include <string>

namespace win32 {

// A REG_SZ or REG_EXPAND_SZ value without its terminator; false when the key or value is missing or of
// another type.
bool ReadRegistryText(HKEY root, LPCWSTR subKey, LPCWSTR name, std::u16string* text, DWORD* type = nullptr);
// A REG_DWORD value; false when missing or of another type.
bool ReadRegistryNumber(HKEY root, LPCWSTR subKey, LPCWSTR name, DWORD* value);

// The user of a token: a null token is the calling thread's (its impersonation token, else its process's).
// The machine's own account is "SYSTEM"; other accounts are named as the machine's accounts keep them.
struct UserAccount {
    std::u16string Name;
    bool System = false;
};
DWORD UserOfToken(HANDLE token, UserAccount* user); // a Win32 error code

// The profile folder of a user: C:\Users\NAME, or the machine's own account's.
std::u16string ProfileFolder(const UserAccount& user);

// A variable of the calling process's environment.
bool EnvironmentVariable(std::u16string_view name, std::u16string* value);

} // namespace win32
