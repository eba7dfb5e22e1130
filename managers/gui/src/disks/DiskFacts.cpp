/*
 * Machine-backed answers to the disk list's questions, plus a clock that counts days and fractions
 * of a day since 1899-12-30.
 */
#include "DiskFacts.h"

#include "core/UserVolume.h"

#include <chrono>

int64_t TMachineDiskFacts::FileSize(const std::string& path) { return GetFileSizeByName(path); }

std::string TMachineDiskFacts::FileSystemName(const TUserVolume& disk) {
    // An unmounted disk yields an empty name without the disk being queried.
    return disk.Mounted ? disk.GetFileSystemName() : std::string();
}

bool TMachineDiskFacts::DiskSpace(const std::string& root, int64_t& freeBytes, int64_t& totalBytes) {
    return OSUtilInstance().GetDiskSpace(root, freeBytes, totalBytes);
}

TDateTime TMachineDiskFacts::Now() { return DateTimeNow(); }

TDateTime DateTimeNow() {
    // 1899-12-30 is 25569 days before the Unix epoch.
    constexpr double kUnixEpochDays = 25569.0;
    using namespace std::chrono;
    const double ms = double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    // Milliseconds since the Unix epoch over 86,400,000 per day, plus the epoch's day number:
    // 43,200,000 ms gives 25569.5.
    return kUnixEpochDays + ms / 86400000.0;
}
