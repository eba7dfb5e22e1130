// Work buffers of the formatters: zero-filled pool blocks tagged "Xfmt".
#pragma once

#include <wdm.h>

// Allocates Size bytes, zero-filled; STATUS_INSUFFICIENT_RESOURCES when the pool has none.
NTSTATUS AllocateFormatBuffer(ULONG Size, PVOID* Buffer);

// Frees a block from AllocateFormatBuffer and clears the pointer; a NULL pointer is left alone.
VOID FreeFormatBuffer(PVOID* Buffer);
