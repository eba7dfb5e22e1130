// Whether the machine's free physical memory can hold a RAM store, asked before anything is reserved.
#pragma once

#include <wdm.h>

// STATUS_INSUFFICIENT_RESOURCES when Bytes (rounded up to pages) is more than the machine's available
// pages now; STATUS_SUCCESS otherwise, and also when the count cannot be had (the reservation then fails
// or succeeds on its own).
NTSTATUS CheckFreeMemoryHolds(ULONGLONG Bytes);
