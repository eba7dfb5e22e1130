/*
 * Operating-system helpers around one shared TPlatformOSUtil: the program's folder under the
 * common data folder, free drive letters from a drive bitmask, a Windows version test and a file's
 * size.
 */
#include "core/OSUtil.h"

#include "core/PlatformOSUtil.h"

#include <windows.h>

#ifndef MANAGERS_PRODUCT_VERSION
#define MANAGERS_PRODUCT_VERSION ""
#endif

std::string TOSUtil::GetCommonAppFolder(const std::string& Company, const std::string& Product) {
    std::string folder = GetCommonDataDir();
    if (!Company.empty()) folder += "\\" + Company;
    if (!Product.empty()) folder += "\\" + Product;
    return folder;
}

// Made on the first call; every later call returns the same object.
TOSUtil& OSUtilInstance() {
    static TPlatformOSUtil instance;
    return instance;
}

std::set<char> FreeDriveLettersOfMask(uint32_t DriveMask) {
    std::set<char> free;
    uint32_t mask = 1;
    // Bit 0 stands for A and bit 25 for Z: a mask of 0b101 (A and C in use) leaves B and D to Z
    // free.
    for (char letter = 'A'; letter <= 'Z'; letter++, mask <<= 1) {
        if (!(DriveMask & mask)) free.insert(letter);
    }
    return free;
}

std::set<char> GetFreeDriveLetters() { return FreeDriveLettersOfMask(GetLogicalDrives()); }

bool IsWindows8OrLater() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version)) return false;
    return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

std::string GetProductVersion() { return MANAGERS_PRODUCT_VERSION; }

int64_t GetFileSizeByName(const std::string& Path) {
    TDateTime created = 0, modified = 0;
    int64_t size = 0;
    // A file whose information cannot be read gives 0, the same as an empty file.
    return OSUtilInstance().GetFileInfo(Path, created, modified, size) ? size : 0;
}
