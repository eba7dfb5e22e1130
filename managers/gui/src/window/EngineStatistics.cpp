/*
 * Reads the engine's four transfer counters from a registry key under HKEY_LOCAL_MACHINE. It
 * returns them only when the key opens and every value is present as an 8-byte REG_QWORD;
 * otherwise it returns nothing.
 */
#include "EngineStatistics.h"

#include <windows.h>

namespace {

bool ReadQword(HKEY key, const char16_t* name, uint64_t& value) {
    DWORD type = 0;
    uint64_t data = 0;
    DWORD size = sizeof(data);
    // A stored value shorter or longer than 8 bytes is refused as well as a wrong type, so a
    // partial value never fills a counter.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS ||
        type != REG_QWORD || size != sizeof(data))
        return false;
    value = data;
    return true;
}

} // namespace

std::optional<TEngineCounters> ReadEngineStatistics() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStatisticsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    TEngineCounters counters;
    bool ok = ReadQword(key, u"DiskRead", counters.DiskRead) && ReadQword(key, u"DiskWrite", counters.DiskWrite) &&
              ReadQword(key, u"MemoryRead", counters.MemoryRead) &&
              ReadQword(key, u"MemoryWrite", counters.MemoryWrite);
    // The key is closed whether or not the reads succeeded. The && chain stops at the first failed
    // value, so later counters are left unread.
    RegCloseKey(key);
    if (!ok) return std::nullopt;
    return counters;
}
