// Drive letters and links: LinkRequests to the engine, the drive-change broadcast, and the cached letter
// and session of the volume kept in step.
#include "LibraryState.h"

#include <dbt.h>

#include <cstring>

// Opens the thread's impersonation token, checked with the process's own security. Only
// ERROR_NO_TOKEN, which means the thread is not impersonating, falls back to the process token;
// any other failure returns FALSE with that error. The logon comes from the token's
// AuthenticationId, with the high part in the upper 32 bits.
BOOL GetLogonId(uint64_t* logonId) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN) return FALSE;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    }
    TOKEN_STATISTICS statistics{};
    DWORD length = 0;
    BOOL ok = GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &length);
    {
        // Closing the token must not overwrite the error of a failed GetTokenInformation, so the
        // caller still sees why the query failed.
        SavedError saved;
        CloseHandle(token);
    }
    if (!ok) return FALSE;
    *logonId = ((uint64_t)(uint32_t)statistics.AuthenticationId.HighPart << 32) | statistics.AuthenticationId.LowPart;
    return TRUE;
}

// On failure the last error is always ERROR_GEN_FAILURE, whatever the broadcast itself reported.
BOOL BroadcastDriveChange(uint16_t letter, bool arrival) {
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof(volume);
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    // Each letter is one bit of the unit mask, counting from A at bit 0: D gives 1 << 3 = 8. The
    // modulo keeps the shift under 32 for any value of letter.
    volume.dbcv_unitmask = 1u << ((uint32_t)(letter - u'A') % 32);
    WPARAM event = arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    // Hung windows are skipped rather than waited on, and windows that respond get no timeout.
    const DWORD flags = BSF_NOHANG | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG;
    DWORD recipients = BSM_ALLDESKTOPS | BSM_APPLICATIONS;
    long result = BroadcastSystemMessageW(flags, &recipients, WM_DEVICECHANGE, event, (LPARAM)&volume);
    // If the broadcast to all desktops returns zero or less, it is retried for applications alone.
    if (result <= 0) {
        recipients = BSM_APPLICATIONS;
        result = BroadcastSystemMessageW(flags, &recipients, WM_DEVICECHANGE, event, (LPARAM)&volume);
    }
    if (result > 0) return TRUE;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

namespace {

// A non-letter counts as free. A letter is in use when its root "X:\" has a drive type above
// DRIVE_NO_ROOT_DIR, so both an unknown type and a missing root count as free.
bool LetterInUse(uint16_t letter) {
    if (!IsCharAlphaW(letter)) return false;
    const WCHAR root[] = {letter, u':', u'\\', 0};
    return GetDriveTypeW(root) > DRIVE_NO_ROOT_DIR;
}

BOOL SendLinkRequest(uint64_t handle, uint32_t options, uint32_t partition, uint32_t kind, uint16_t letter,
                     const uint16_t* additional, uint8_t count, uint8_t sessionLocal) {
    // Unless bit 0 of options is set, a create first checks the main letter and then each
    // additional letter, stopping at the first one in use. In that case it fails with
    // ERROR_ALREADY_ASSIGNED and nothing is sent to the engine.
    if (kind == LINK_KIND_CREATE && !(options & 1)) {
        bool used = LetterInUse(letter);
        for (uint8_t i = 0; i < count && !used; i++) used = LetterInUse(additional[i]);
        if (used) {
            SetLastError(ERROR_ALREADY_ASSIGNED);
            return FALSE;
        }
    }
    LinkRequest request{};
    uint64_t logon = 0;
    // A removal sends logon 0; every other kind carries the caller's logon, and failing to read it
    // fails the request.
    if (kind != LINK_KIND_REMOVE && !GetLogonId(&logon)) return FALSE;
    request.LogonId = logon; // a packed field: no pointer to it
    request.LinkKind = kind;
    request.VolumeHandle = handle;
    request.Partition = partition;
    request.AdditionalLetterCount = count;
    for (uint8_t i = 0; i < count; i++) request.AdditionalLetters[i] = UpperLetter(additional[i]);
    // For a removal, the letter and session-local fields stay zero from the value initialisation
    // above.
    if (kind != LINK_KIND_REMOVE) {
        request.DriveLetter = letter;
        request.SessionLocal = sessionLocal;
    }
    return SendRequest(IOCTL_MEMV_MANAGE_LETTERS, &request, sizeof(request), nullptr, 0);
}

} // namespace

// Asks the engine whether the volume is linked rather than trusting the cached flag, which only an event
// sets: a link made a moment ago, or whose event has not run yet, is removed too.
BOOL RemoveLink(uint64_t handle, uint32_t partition) {
    // A volume missing from this process's cache cannot be unlinked here, even if the engine still
    // knows it.
    CachedVolume* volume = FindCached(handle);
    if (!volume) {
        SetLastError(ERROR_OBJECT_NOT_FOUND);
        return FALSE;
    }
    VolumeInfoReply reply;
    if (!QueryVolume(handle, &reply)) {
        // A volume the engine no longer knows has no link left.
        if (GetLastError() != ERROR_INVALID_HANDLE) return FALSE;
        // Treated as an engine record with no flags, so the code below marks the cached volume
        // unlinked and returns TRUE.
        reply = {};
    }
    volume->Flags = reply.Flags;
    if (!(reply.Flags & VOLUME_FLAG_LINKED)) {
        volume->DriveLetter = 0;
        return TRUE;
    }
    // The engine's letter is preferred; the cached one is used only when the engine reports none.
    // It is read before the request because the cache entry is cleared afterwards.
    uint16_t letter = reply.DriveLetter ? UpperLetter(reply.DriveLetter) : volume->DriveLetter;
    if (!SendLinkRequest(handle, 0, partition, LINK_KIND_REMOVE, 0, nullptr, 0, 0)) return FALSE;
    if (letter && !BroadcastDriveChange(letter, false)) return FALSE;
    volume->Flags &= ~VOLUME_FLAG_LINKED;
    volume->DriveLetter = 0;
    return TRUE;
}

VOLKIT_API uint8_t VolkitCreateLinkEx(uint64_t VolumeHandle, uint32_t Options, uint32_t Partition, uint16_t Letter,
                                      const uint16_t* AdditionalLetters, uint8_t AdditionalLetterCount,
                                      uint8_t SessionLocal, uint8_t NoBroadcast) {
    if (VolumeHandle == 0 || !IsCharAlphaW(Letter) || (!AdditionalLetters && AdditionalLetterCount) ||
        AdditionalLetterCount > MEMV_MAX_ADDITIONAL_LETTERS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint16_t letter = UpperLetter(Letter);
    {
        LibraryLock lock;
        // The lock is released before the engine request and broadcast. The volume is looked up
        // again below because an event may have removed it in between; in that case the cache is
        // not updated, yet the call still succeeds.
        if (!FindCached(VolumeHandle)) {
            SetLastError(ERROR_OBJECT_NOT_FOUND);
            return 0;
        }
    }
    bool ok = SendLinkRequest(VolumeHandle, Options, Partition, LINK_KIND_CREATE, letter, AdditionalLetters,
                              AdditionalLetterCount, SessionLocal ? 1 : 0);
    // Only a request the engine accepted is rolled back on a later failure.
    bool requested = ok;
    if (ok && !NoBroadcast) ok = BroadcastDriveChange(letter, true);
    if (ok) {
        DWORD session = 0;
        uint64_t logon = 0;
        // A session-local link records the caller's session and logon in the cache; failing to
        // read either counts as a failure and undoes the link.
        ok = !SessionLocal || (ProcessIdToSessionId(GetCurrentProcessId(), &session) && GetLogonId(&logon));
        if (ok) {
            LibraryLock lock;
            if (CachedVolume* volume = FindCached(VolumeHandle)) {
                volume->DriveLetter = letter;
                volume->SessionLocal = SessionLocal ? 1 : 0;
                volume->Flags |= VOLUME_FLAG_LINKED;
                if (SessionLocal) {
                    volume->SessionId = session;
                    volume->LogonId = logon;
                }
            }
        }
    }
    if (ok) return 1;
    // No half-made link stays: the engine is asked what it holds, and that goes.
    if (requested) {
        // RemoveLink may set its own errors, so the caller keeps the error of the step that
        // failed.
        SavedError saved;
        LibraryLock lock;
        RemoveLink(VolumeHandle, Partition);
    }
    return 0;
}

VOLKIT_API uint8_t VolkitCreateLink(uint64_t VolumeHandle, uint32_t Options, uint16_t Letter, uint8_t SessionLocal) {
    // Applies to all partitions, with no additional letters, and the drive-change broadcast stays
    // on.
    return VolkitCreateLinkEx(VolumeHandle, Options, MEMV_ALL_PARTITIONS, Letter, nullptr, 0, SessionLocal, 0);
}

VOLKIT_API uint8_t VolkitDeleteLink(uint64_t VolumeHandle, uint32_t Partition) {
    if (VolumeHandle == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LibraryLock lock;
    return RemoveLink(VolumeHandle, Partition) ? 1 : 0;
}

// The request names no volume, letter or partition: only the caller's logon and the invalidate
// kind.
VOLKIT_API uint8_t VolkitInvalidateBySession(void) {
    LinkRequest request{};
    uint64_t logon = 0;
    if (!GetLogonId(&logon)) return 0;
    request.LogonId = logon;
    request.LinkKind = LINK_KIND_INVALIDATE_SESSION;
    request.SessionLocal = 1;
    return SendRequest(IOCTL_MEMV_MANAGE_LETTERS, &request, sizeof(request), nullptr, 0) ? 1 : 0;
}
