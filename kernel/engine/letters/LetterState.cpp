// Recording and clearing a volume's letter state.
#include "LetterState.h"

#include "ClientEvents.h"
#include "OwnedUnicodeString.h"

// Arguments are checked first. Then the logon notice is requested and the link name copied, both
// before any field of the volume changes, so a failure leaves the volume as it was. A zero Letter
// clears the link and the LINKED flag. TakeLock is passed on to NotifyClients.
NTSTATUS SetVolumeLetterInfo(VolumeObject* Volume, WCHAR Letter, BOOLEAN SessionLocal, ULONG SessionId, PLUID LogonId,
                             PCUNICODE_STRING LinkName, UCHAR AdditionalCount, const USHORT* AdditionalLetters,
                             BOOLEAN TakeLock) {
    PAGED_CODE();
    // Only a session-local letter needs a LogonId. Letter zero with SessionLocal set passes
    // without one.
    if (!Volume || (SessionLocal && Letter && !LogonId)) return STATUS_INVALID_PARAMETER;
    if (AdditionalCount > VOLUME_MAX_ADDITIONAL_LETTERS || (AdditionalCount && !AdditionalLetters))
        return STATUS_INVALID_PARAMETER;
    // Upper-cased, so 'e' and 'E' are recorded as the same letter.
    WCHAR letter = RtlUpcaseUnicodeChar(Letter);
    // The logon's end must reach the engine before the letter is in force; until both the notice and the
    // name are had, nothing of the volume changes.
    if (letter && SessionLocal) {
        NTSTATUS status = SeMarkLogonSessionForTerminationNotification(LogonId);
        if (!NT_SUCCESS(status)) return status;
    }
    OwnedUnicodeString* link = nullptr;
    if (letter) {
        NTSTATUS status = DuplicateUnicodeString(&link, LinkName);
        if (!NT_SUCCESS(status)) return status;
    }
    // The old name is freed on both paths. With letter zero, link stays null, so no name remains.
    FreeOwnedString(&Volume->LinkName);
    Volume->LinkName = link;
    if (letter) {
        Volume->DriveLetter = letter;
        Volume->SessionLocal = SessionLocal ? 1 : 0;
        Volume->SessionId = SessionId;
        // A global letter leaves the previously recorded LogonId as it was.
        if (SessionLocal) Volume->LogonId = LogonIdValue(*LogonId);
        Volume->AdditionalLetterCount = AdditionalCount;
        for (UCHAR i = 0; i < AdditionalCount; i++)
            Volume->AdditionalLetters[i] = RtlUpcaseUnicodeChar(AdditionalLetters[i]);
        SetVolumeFlags(Volume, VOLUME_FLAG_LINKED);
    } else {
        // Clearing touches only the link and the flag. DriveLetter, the session fields and the
        // additional letters keep their earlier values.
        ClearVolumeFlags(Volume, VOLUME_FLAG_LINKED);
    }
    // Clients hear of the change whether a letter was set or cleared.
    NotifyClients(Volume->Handle, MEMV_EVENT_LETTERS_CHANGED, TakeLock);
    return STATUS_SUCCESS;
}

// The same clearing as a zero Letter, without argument checks or a status. Volume is dereferenced,
// so it must not be null.
VOID ClearVolumeLetterState(VolumeObject* Volume, BOOLEAN TakeLock) {
    PAGED_CODE();
    FreeOwnedString(&Volume->LinkName);
    ClearVolumeFlags(Volume, VOLUME_FLAG_LINKED);
    NotifyClients(Volume->Handle, MEMV_EVENT_LETTERS_CHANGED, TakeLock);
}
