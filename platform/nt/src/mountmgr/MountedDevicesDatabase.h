// The mount manager's database: the registry key "\Registry\Machine\System\MountedDevices", whose values
// name a link and hold, as REG_BINARY data, the unique id of the volume it belongs to. The key is
// non-volatile, so what it records comes back with the hive at the next boot.
#pragma once

#include "Kernel.h"

namespace ntos::mountmgr {

struct DatabaseValue {
    std::u16string Name;
    std::vector<uint8_t> UniqueId;
};

// Creates the key when it is missing.
NTSTATUS EnsureDatabase();
// Every REG_BINARY value, in the key's order; none when the key is missing.
std::vector<DatabaseValue> ReadDatabase();
NTSTATUS WriteDatabaseValue(std::u16string_view name, const std::vector<uint8_t>& uniqueId);
// A missing value is no failure.
NTSTATUS DeleteDatabaseValue(std::u16string_view name);

} // namespace ntos::mountmgr
