// The Windows version the machine reports (RtlGetVersion); 10.0.19045 unless a test sets another.
#pragma once

#include <cstdint>

namespace sim {
void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build);
// Makes RtlGetVersion fail until the version is set again or this is called with false.
void FailVersionQuery(bool fail);
} // namespace sim
