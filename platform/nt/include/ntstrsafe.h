// Bounded string formatting into counted strings.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

// Formats into Destination's buffer (at most MaximumLength bytes, no terminator counted in Length).
// Conversions: %s %S %ls (wide), %hs (narrow), %wZ (PUNICODE_STRING), %c %C %wc, %d %i %u %x %X with
// flags '0' and '-', width, and the l/ll/I64 size prefixes, %p, %%. A result that does not fit is cut and
// reported as STATUS_BUFFER_OVERFLOW; a malformed destination is STATUS_INVALID_PARAMETER.
extern "C" NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
