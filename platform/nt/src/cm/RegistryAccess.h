// Registry access for the system's own components (the PnP manager, the mount manager, the Service Control
// Manager): kernel handles, through the registry's Zw routines as a driver would use them.
#pragma once

#include "Kernel.h"

#include <string>
#include <string_view>
#include <vector>

namespace ntos {

// Opens (or, with create, creates) the key at path, relative to root when root is not NULL.
NTSTATUS OpenRegistryKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, HANDLE* key, bool create = false);
// The type and data of the key's value; false when it has none of that name.
bool QueryRegistryValue(HANDLE key, const char16_t* name, ULONG* type, std::vector<UCHAR>* data);
// The name of the key's index-th subkey; false at the end.
bool RegistrySubkeyName(HANDLE key, ULONG index, std::u16string* name);

NTSTATUS SetRegistryValue(HANDLE key, const char16_t* name, ULONG type, const void* data, size_t size);
NTSTATUS SetRegistryDword(HANDLE key, const char16_t* name, ULONG value);
// A string with its terminating zero; a multi-string of one string has a second one.
NTSTATUS SetRegistryString(HANDLE key, const char16_t* name, ULONG type, const std::u16string& text);

} // namespace ntos
