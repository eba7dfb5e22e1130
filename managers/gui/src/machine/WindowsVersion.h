#pragma once
// The Windows version the machine reports, for the decisions that depend on the build.
#include <cstdint>

struct TWindowsVersion {
    uint32_t Major = 0, Minor = 0, Build = 0;
};

// From GetVersionExW; all zero when the machine does not answer.
TWindowsVersion ReportedWindowsVersion();
