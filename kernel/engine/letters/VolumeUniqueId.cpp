// Unique ids and mount names of letters.
#include "VolumeUniqueId.h"

#include "EngineState.h"
#include "LetterLinks.h"
#include "Sha512.h"

// The global link name is hashed as UTF-16 bytes without a terminator. That digest is followed by
// ControlNameDigest, and the pair is hashed again, so the same letter always yields the same id.
NTSTATUS ComputeLetterUniqueId(WCHAR Letter, UCHAR UniqueId[VOLUME_UNIQUE_ID_LENGTH]) {
    if (!UniqueId) return STATUS_INVALID_PARAMETER;
    OwnedUnicodeString* name = nullptr;
    NTSTATUS status = BuildGlobalLetterLink(Letter, &name);
    if (!NT_SUCCESS(status)) return status;
    UCHAR input[2 * kSha512DigestLength];
    status = Sha512(name->String.Buffer, name->String.Length, input);
    // The name is freed before the hash status is checked, so both paths free it.
    FreeOwnedString(&name);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyMemory(input + kSha512DigestLength, ControlNameDigest, kSha512DigestLength);
    return Sha512(input, sizeof(input), UniqueId);
}

NTSTATUS SetVolumeMountIdentity(VolumeObject* Volume, WCHAR Letter) {
    if (!Volume) return STATUS_INVALID_PARAMETER;
    UCHAR id[VOLUME_UNIQUE_ID_LENGTH];
    OwnedUnicodeString* name = nullptr;
    NTSTATUS status = BuildGlobalLetterLink(Letter, &name);
    // Both the name and the id are built before the lock is taken. On failure the volume keeps its
    // old identity.
    if (NT_SUCCESS(status)) status = ComputeLetterUniqueId(Letter, id);
    if (!NT_SUCCESS(status)) {
        FreeOwnedString(&name);
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Volume->SpinLock, &irql);
    OwnedUnicodeString* old = Volume->MountName;
    Volume->MountName = name;
    RtlCopyMemory(Volume->UniqueId, id, sizeof(id));
    KeReleaseSpinLock(&Volume->SpinLock, irql);
    // The old name is freed only after the spin lock is released, so the lock covers just the
    // pointer swap and the id copy.
    FreeOwnedString(&old);
    return STATUS_SUCCESS;
}
