// Volume labels carried by requests: 8-bit bytes without a terminator, copied into a block of their own.
#pragma once

#include <wdm.h>

// A copy of Length bytes followed by a zero byte (non-paged pool); STATUS_INSUFFICIENT_RESOURCES without
// memory. Length 0 gives an empty string.
NTSTATUS CopyRequestLabel(const UCHAR* Bytes, USHORT Length, PCHAR* Label);
// Frees a copy made by CopyRequestLabel and clears the pointer; NULL does nothing.
VOID FreeRequestLabel(PCHAR* Label);
