// The letter state a volume records: what its letter is, whose it is and which link carries it.
#pragma once

#include "VolumeObject.h"

// Records a letter (upper-cased; 0 records none): LinkName becomes a copy of the name (empty when none is
// given), and DriveLetter, SessionLocal, SessionId and the additional letters (upper-cased, at most
// VOLUME_MAX_ADDITIONAL_LETTERS) are stored. A private link stores LogonId and has the end of that logon
// session announced to the engine; a failure of that leaves VOLUME_FLAG_LINKED as it was. Then
// VOLUME_FLAG_LINKED follows the letter and MEMV_EVENT_LETTERS_CHANGED goes to the clients (with TakeLock
// the broadcast takes GlobalMutex). Called under the volume's LetterMutex.
NTSTATUS SetVolumeLetterInfo(VolumeObject* Volume, WCHAR Letter, BOOLEAN SessionLocal, ULONG SessionId, PLUID LogonId,
                             PCUNICODE_STRING LinkName, UCHAR AdditionalCount, const USHORT* AdditionalLetters,
                             BOOLEAN TakeLock);

// The letters have gone: LinkName is freed, VOLUME_FLAG_LINKED cleared and MEMV_EVENT_LETTERS_CHANGED sent,
// once. DriveLetter, SessionLocal, SessionId and LogonId keep their last values. Under LetterMutex.
VOID ClearVolumeLetterState(VolumeObject* Volume, BOOLEAN TakeLock);

// A logon id as the volume and the protocol carry it: the high part above the low.
inline ULONGLONG LogonIdValue(const LUID& Logon) {
    return (static_cast<ULONGLONG>(static_cast<ULONG>(Logon.HighPart)) << 32) | Logon.LowPart;
}
inline LUID LogonIdLuid(ULONGLONG Value) {
    LUID logon;
    logon.LowPart = static_cast<ULONG>(Value);
    logon.HighPart = static_cast<LONG>(Value >> 32);
    return logon;
}
