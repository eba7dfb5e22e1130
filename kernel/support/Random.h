// Random numbers of the drivers (disk signatures, serial numbers, the engine's handle cookie).
#pragma once

#include <ntdef.h>

// A value in 0 .. 2^31 - 2. Each call mixes fresh bytes of the system's cryptographic generator and the
// system time into the library's 64-byte random state (SHA-512), under a spin lock, so a value cannot be
// derived from the time of the call.
ULONG GenerateRandom(VOID);
