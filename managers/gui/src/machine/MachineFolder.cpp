/*
 * Answers whether a UTF-16 path names an existing folder, by its Win32 attributes.
 */
#include "MachineFolder.h"

#include "core/Text.h"

#include <windows.h>

bool MachineFolderExists(const std::u16string& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}
