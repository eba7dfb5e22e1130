// The driver's one debug output.
#pragma once

#include <ntddk.h>

// Prints "<prefix>: <text>" (or the text alone) as one line at DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL.
// STATUS_INVALID_PARAMETER for an empty text.
NTSTATUS DiskBusDebugPrint(PCSTR Prefix, PCSTR Text);
