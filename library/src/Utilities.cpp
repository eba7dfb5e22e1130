// File and letter utilities of the managers.
#include "LibraryState.h"

VOLKIT_API uint8_t VolkitIsFileExists(const char16_t* Path) {
    if (!Path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD attributes = GetFileAttributesW(Path);
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
    // Only a name that is not there is missing; a file that cannot be asked about may well exist.
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : 1;
}

VOLKIT_API uint8_t VolkitIsLetterUsed(uint16_t Letter) {
    if (!IsCharAlphaW(Letter)) return 0;
    const WCHAR root[] = {Letter, u':', u'\\', 0};
    return GetDriveTypeW(root) > DRIVE_NO_ROOT_DIR ? 1 : 0;
}

VOLKIT_API uint16_t VolkitLetterToUpper(uint16_t Character) { return UpperLetter(Character); }
