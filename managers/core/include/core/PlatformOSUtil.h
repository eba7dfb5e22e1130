// TOSUtil over the machine's Win32 layer: every answer is the machine's, and a failing call gives the
// neutral answer of its operation.
#pragma once

#include "core/OSUtil.h"

class TPlatformOSUtil : public TOSUtil {
public:
    bool IsAdministrator() override;
    bool IsDarkTheme() override;
    std::string GetUserName() override;
    std::string GetComputerName() override;
    std::string GetUserDataDir() override;
    std::string GetCommonDataDir() override;
    TSize GetSmallIconSize() override;
    int GetFirstDayOfWeek() override;
    bool GetDiskSpace(const std::string& Path, int64_t& FreeBytes, int64_t& TotalBytes) override;
    bool IsFolderWritable(const std::string& Path) override;
    std::string ExpandEnvVars(const std::string& S) override;
    bool GetFileInfo(const std::string& Path, TDateTime& Created, TDateTime& Modified, int64_t& Size) override;
};
