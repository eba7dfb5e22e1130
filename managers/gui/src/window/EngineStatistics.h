#pragma once
// The engine's transfer counters as it publishes them every second in the registry: the key
// HKLM\SYSTEM\CurrentControlSet\Services\MEMVEngine\Statistics with four REG_QWORD values.
#include <cstdint>
#include <optional>

struct TEngineCounters {
    uint64_t DiskRead = 0; // bytes between disks and their image files
    uint64_t DiskWrite = 0;
    uint64_t MemoryRead = 0; // bytes to and from the RAM stores
    uint64_t MemoryWrite = 0;
    bool operator==(const TEngineCounters&) const = default;
};

inline constexpr const char16_t* kStatisticsKey = u"SYSTEM\\CurrentControlSet\\Services\\MEMVEngine\\Statistics";

// The four counters through the Win32 layer; nothing when the key cannot be opened or any of its values is
// not a 64-bit value (the engine not running, or a value half written).
std::optional<TEngineCounters> ReadEngineStatistics();
