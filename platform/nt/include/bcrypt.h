// Cryptographic random numbers for kernel and user code.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_RNG_USE_ENTROPY_IN_BUFFER 0x00000001
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

// Fills the buffer from the system's random source. Only the system-preferred generator exists: a NULL
// algorithm handle needs BCRYPT_USE_SYSTEM_PREFERRED_RNG (else STATUS_INVALID_HANDLE), and a handle with that
// flag is STATUS_INVALID_PARAMETER, as is a NULL buffer with a length.
extern "C" NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE Algorithm, PUCHAR Buffer, ULONG Length, ULONG Flags);
