// The bus driver's start.
#pragma once

#include <ntddk.h>

// Starts the support library, installs the dispatch routines and the AddDevice routine, and creates the
// control device "\Device\QuillbarrowDisk" (no symbolic link). On failure nothing is left.
NTSTATUS StartBusDriver(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath);
