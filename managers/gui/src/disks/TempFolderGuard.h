#pragma once
// The checks of the user's TEMP and TMP folders against the RAM disks: the warnings at start-up when they
// point at a RAM disk in a way that breaks programs, and the refusal to remove a disk they point at.
#include "UserEnvironment.h"

#include <functional>
#include <string>

class TDismountable;

// The drive part of a path: "X:" of a drive path, "\\server\share" of a network path, else empty.
std::string ExtractFileDrive(const std::string& Path);

class TTempFolderGuard {
public:
    // Whether a drive letter (either case) is the letter of a RAM-backed engine volume.
    using TIsMemoryLetter = std::function<bool(char Letter)>;
    explicit TTempFolderGuard(TIsMemoryLetter IsMemoryLetter = {});

    // The value is not empty and begins with the letter of a RAM disk.
    bool TempPointsToRamDisk(const std::string& Value) const;
    // The same, and the value is the disk's root: it ends with ":" or "\".
    bool TempPointsToRamDiskRoot(const std::string& Value) const;

    // The start-up warnings for the process's TEMP and TMP values, each through ShowWarningOnce: private drive
    // letters (LocalLinks) while either points at a RAM disk, and (ShowRootWarning) either at a disk's root.
    void CheckTempVariables(bool LocalLinks, bool ShowRootWarning, const std::string& Temp,
                            const std::string& Tmp) const;

    // Before a disk is unmounted or deleted: raises ENotPermitted when it is mounted and the user's stored
    // TEMP or TMP (HKEY_CURRENT_USER\Environment; none when the key does not open) lies on its drive.
    static void CheckTempNotOnDisk(const TDismountable& Disk);
    static void CheckTempNotOnDisk(const TDismountable& Disk, const TTempVariables& Stored);

private:
    TIsMemoryLetter FIsMemoryLetter;
};
