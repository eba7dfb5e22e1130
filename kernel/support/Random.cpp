// Random numbers drawn from the cryptographic generator, mixed into the random state.
#include "Random.h"

#include "LibraryState.h"
#include "Sha512.h"

#include <bcrypt.h>

namespace {

// The random state: 64 bytes, zero at load; its first four bytes seed RtlRandomEx.
UCHAR g_RandomState[kSha512DigestLength];
KSPIN_LOCK g_RandomLock;
// RtlRandomEx's range: 0 .. 2^31 - 2.
constexpr ULONGLONG kRandomModulus = 0x7FFFFFFF;

} // namespace

ULONG GenerateRandom(VOID) {
    UCHAR fresh[32] = {};
    NTSTATUS drawn = KeGetCurrentIrql() == PASSIVE_LEVEL
                         ? BCryptGenRandom(nullptr, fresh, sizeof(fresh), BCRYPT_USE_SYSTEM_PREFERRED_RNG)
                         : STATUS_UNSUCCESSFUL;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KIRQL irql;
    KeAcquireSpinLock(&g_RandomLock, &irql);
    UCHAR mixed[kSha512DigestLength];
    for (ULONG i = 0; i < sizeof(mixed); i++) mixed[i] = g_RandomState[i];
    for (ULONG i = 0; i < 8; i++) mixed[8 * i] ^= (UCHAR)(now.QuadPart >> (8 * i));
    if (NT_SUCCESS(drawn)) {
        for (ULONG i = 0; i < sizeof(fresh); i++) mixed[i + 1] ^= fresh[i];
    }
    Sha512(mixed, sizeof(mixed), g_RandomState);
    ULONG seed = (ULONG)g_RandomState[0] | ((ULONG)g_RandomState[1] << 8) | ((ULONG)g_RandomState[2] << 16) |
                 ((ULONG)g_RandomState[3] << 24);
    // RtlRandomEx answers from a shuffle table that starts from the same values at every start of the system,
    // so its first answers do not depend on the seed; the result also takes a word of the mixed state, which
    // carries the fresh bytes, so two starts of the driver do not draw the same values.
    ULONG table = RtlRandomEx(&seed);
    ULONG mixedWord = (ULONG)g_RandomState[4] | ((ULONG)g_RandomState[5] << 8) | ((ULONG)g_RandomState[6] << 16) |
                      ((ULONG)g_RandomState[7] << 24);
    ULONG value = (ULONG)(((ULONGLONG)table + mixedWord) % kRandomModulus);
    g_RandomState[0] = (UCHAR)seed;
    g_RandomState[1] = (UCHAR)(seed >> 8);
    g_RandomState[2] = (UCHAR)(seed >> 16);
    g_RandomState[3] = (UCHAR)(seed >> 24);
    KeReleaseSpinLock(&g_RandomLock, irql);
    return value;
}
