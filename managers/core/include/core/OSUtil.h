// The operating system's answers that both managers ask for, behind one object (OSUtilInstance) so that
// the rest of the managers never call the system for them directly, and a few plain routines.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// A date and time as days since 1899-12-30 with the time of day as the fraction.
using TDateTime = double;

struct TSize {
    int cx = 0;
    int cy = 0;
};

class TOSUtil {
public:
    virtual ~TOSUtil() = default;
    virtual bool IsAdministrator() = 0;
    virtual bool IsDarkTheme() = 0;
    virtual std::string GetUserName() = 0;
    virtual std::string GetComputerName() = 0;
    virtual std::string GetUserDataDir() = 0;
    virtual std::string GetCommonDataDir() = 0;
    virtual TSize GetSmallIconSize() = 0;
    virtual int GetFirstDayOfWeek() = 0; // 1 = Monday ... 7 = Sunday
    virtual bool GetDiskSpace(const std::string& Path, int64_t& FreeBytes, int64_t& TotalBytes) = 0;
    virtual bool IsFolderWritable(const std::string& Path) = 0;
    virtual std::string ExpandEnvVars(const std::string& S) = 0;
    virtual bool GetFileInfo(const std::string& Path, TDateTime& Created, TDateTime& Modified, int64_t& Size) = 0;

    // The all-users data folder, then "\Company" and "\Product" for those not empty; creates nothing.
    std::string GetCommonAppFolder(const std::string& Company, const std::string& Product);
};

// The program's one instance, made on first use.
TOSUtil& OSUtilInstance();

// The letters A to Z whose bit is clear in the drive mask (bit 0 = A).
std::set<char> FreeDriveLettersOfMask(uint32_t DriveMask);
// The same for the system's drive mask.
std::set<char> GetFreeDriveLetters();
// The running Windows is at least 6.2.
bool IsWindows8OrLater();
// The program's product version text.
std::string GetProductVersion();
// The file's size, 0 when it cannot be asked.
int64_t GetFileSizeByName(const std::string& Path);
