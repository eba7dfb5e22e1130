// Faults of the machine's registry, for tests.
#pragma once

#include <wdm.h>

#include <string>

namespace sim {

// Makes every write of a value of this name (any key, any case) fail with the status, changing nothing,
// until cleared.
void FailRegistryValueWrites(const std::u16string& name, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
void ClearRegistryFaults();

} // namespace sim
