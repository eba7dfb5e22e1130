#pragma once
// What the disk list asks the system about a disk beyond the disk object itself: an image file's size, the
// file system a mounted root reports, a root's free and total bytes, the time now and the number separators.
// The program asks the machine; tests answer from a table.
#include "LocaleSeparators.h"

#include "core/OSUtil.h"

#include <cstdint>
#include <string>

class TUserVolume;

class IDiskFacts {
public:
    virtual ~IDiskFacts() = default;
    // The file's size in bytes, 0 when it cannot be asked.
    virtual int64_t FileSize(const std::string& path) = 0;
    // The file system's name of the disk's mounted root, empty when not mounted or unreadable.
    virtual std::string FileSystemName(const TUserVolume& disk) = 0;
    // Free and total bytes of the root; false when they cannot be read.
    virtual bool DiskSpace(const std::string& root, int64_t& freeBytes, int64_t& totalBytes) = 0;
    // The local time as a date-time, the clock of the disks' last save times.
    virtual TDateTime Now() = 0;
    virtual TLocaleSeparators Separators() = 0;
};

// The machine's answers: GetFileSizeByName, the disk's own query, TOSUtil.GetDiskSpace, the system clock and
// the user's locale.
class TMachineDiskFacts final : public IDiskFacts {
public:
    int64_t FileSize(const std::string& path) override;
    std::string FileSystemName(const TUserVolume& disk) override;
    bool DiskSpace(const std::string& root, int64_t& freeBytes, int64_t& totalBytes) override;
    TDateTime Now() override;
    TLocaleSeparators Separators() override { return LocaleSeparators(); }
};

// The current time of the system clock as a date-time (days since 1899-12-30).
TDateTime DateTimeNow();
