// SHA-512 with the library's output order: each of the eight state words in little-endian byte order, so
// every 8-byte group of the standard digest appears reversed.
#pragma once

#include "LibraryState.h"

struct Sha512Context {
    ULONGLONG State[8];
    ULONGLONG BitCount; // hashed so far
    ULONGLONG Fill;     // bytes waiting in Block
    UCHAR Block[128];
};

constexpr ULONG kSha512DigestLength = 64;

// STATUS_INVALID_PARAMETER for a NULL digest, or a NULL buffer with a non-zero length.
NTSTATUS Sha512(const VOID* Buffer, SIZE_T Length, UCHAR Digest[kSha512DigestLength]);

VOID Sha512Init(Sha512Context* Context);
VOID Sha512Update(Sha512Context* Context, const UCHAR* Data, SIZE_T Length);
// One 128-byte block, read as big-endian words, into the state.
VOID Sha512Transform(const UCHAR Block[128], Sha512Context* Context);
// Pads (0x80, zeros, the bit count as a 128-bit big-endian number) and writes the digest.
VOID Sha512Final(Sha512Context* Context, UCHAR Digest[kSha512DigestLength]);
