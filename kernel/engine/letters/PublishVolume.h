// Giving a volume-mode volume its letter through the mount manager (global) or a per-logon link (private).
#pragma once

#include "VolumeObject.h"

// Checks the owner rule (CheckLinkOwner), gives the volume the letter's MountName and UniqueId and makes
// the letter:
// - global: the letter's MountedDevices value is written and the volume announced to the mount manager,
//   which makes the link "\DosDevices\X:" from it;
// - private: the link "\Sessions\0\DosDevices\<LogonId>\X:" is made directly; no global link is ever made
//   for it, and the id's MountedDevices values go, so the mount manager gives the volume no global letter.
// A letter that another device holds globally is STATUS_OBJECT_NAME_COLLISION, found before anything is
// written (the database value of the holder stays its own). Any failure undoes what this call made and
// leaves the volume without letter; success records the letter (SetVolumeLetterInfo). Under LetterMutex,
// at PASSIVE_LEVEL, without other engine locks.
NTSTATUS PublishVolume(VolumeObject* Volume, WCHAR Letter, BOOLEAN SessionLocal, ULONG SessionId, PLUID LogonId,
                       KPROCESSOR_MODE RequestorMode);

// The per-logon link name of the letter for the logon: "\Sessions\0\DosDevices\HHHHHHHH-LLLLLLLL\X:".
NTSTATUS BuildLogonLinkName(const LUID& Logon, WCHAR Letter, OwnedUnicodeString** Link);

// Who holds the global letter of MountName: nobody (STATUS_SUCCESS, *Ours FALSE), the device DeviceName
// (STATUS_SUCCESS, *Ours TRUE), or another device (STATUS_OBJECT_NAME_COLLISION).
NTSTATUS CheckGlobalLetterHolder(PCUNICODE_STRING MountName, PCUNICODE_STRING DeviceName, BOOLEAN* Ours);
