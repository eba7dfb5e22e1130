// The system's cryptographic random source.
#include <bcrypt.h>

#include <sys/random.h>

#include <cerrno>

extern "C" NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE Algorithm, PUCHAR Buffer, ULONG Length, ULONG Flags) {
    // Only these two flags are accepted, and exactly one of an algorithm handle and the
    // system-preferred flag must be given.
    if (Flags & ~(BCRYPT_RNG_USE_ENTROPY_IN_BUFFER | BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return STATUS_INVALID_PARAMETER;
    if (!Algorithm && !(Flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return STATUS_INVALID_HANDLE;
    if (Algorithm && (Flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return STATUS_INVALID_PARAMETER;
    // Any algorithm handle is refused, so only the system-preferred path reaches getrandom.
    if (Algorithm) return STATUS_INVALID_HANDLE; // no algorithm providers are opened on this system
    if (Length && !Buffer) return STATUS_INVALID_PARAMETER;
    ULONG done = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // keeps filling from done until Length bytes are written.
    while (done < Length) {
        ssize_t got = getrandom(Buffer + done, Length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return STATUS_UNSUCCESSFUL;
        }
        done += (ULONG)got;
    }
    return STATUS_SUCCESS;
}
