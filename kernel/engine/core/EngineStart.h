// The engine's start: everything the engine needs, built in a fixed order before the first request can
// arrive; a failure undoes all of it.
#pragma once

#include <wdm.h>

// The entry routine's work (DriverEntry of memve calls it). Returns the failing step's status after the
// failure path; once the dispatch table is set the start cannot fail.
NTSTATUS StartEngine(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath);
