// The engine's transfer counters in the registry: the volatile key "Statistics" under the service key,
// with DiskRead, DiskWrite, MemoryRead and MemoryWrite as REG_QWORD values written every second.
#pragma once

#include <wdm.h>

// Creates StatisticsKey (volatile) and, when that succeeds, starts StatisticsThread. Failures are the
// caller's to ignore.
NTSTATUS StartStatistics();

// Writes the four values in their order; the first failing write ends the pass and is returned.
NTSTATUS WriteStatisticsValues();

// Forever: sleep one second, then WriteStatisticsValues.
VOID StatisticsThread(PVOID Context);
